// Stand-in for the system's product information record.
#pragma once

#include <cstdint>

extern "C" {

struct product_info_s {
  uint16_t platform_id;  // the platform type
  uint16_t revision;
};

// The imported record; NULL until the platform filled it.
extern product_info_s* product_infop;
// Asks for the record; NULL when the platform has none.
product_info_s* product_info_data();

}  // extern "C"

namespace platform {
// Test seam: the record product_info_data() hands out (NULL: none). product_infop stays as it
// is; tests set it themselves.
void SetProductInfoData(product_info_s* record);
}  // namespace platform
