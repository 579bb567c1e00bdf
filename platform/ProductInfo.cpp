#include "platform/ProductInfo.h"

#include <atomic>

namespace {
std::atomic<product_info_s*> g_data{nullptr};
}  // namespace

extern "C" {
product_info_s* product_infop = nullptr;
product_info_s* product_info_data() { return g_data.load(); }
}

namespace platform {
void SetProductInfoData(product_info_s* record) { g_data.store(record); }
}  // namespace platform
