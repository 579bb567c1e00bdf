#include "platform/Assert.h"

#include <cstdio>
#include <cstdlib>
#include <syslog.h>

namespace platform {

void AssertFailed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "kwm: assertion \"%s\" failed at %s:%d\n", condition, file, line);
  std::fflush(stderr);
  syslog(LOG_CRIT, "kwm: assertion \"%s\" failed at %s:%d", condition, file, line);
  std::abort();
}

}  // namespace platform
