// "Ends the process through an assertion": an always-on check, kept in release builds.
// The caller traces its own reason first; the check adds where it stopped and aborts.
#pragma once

namespace platform {
[[noreturn]] void AssertFailed(const char* condition, const char* file, int line);
}  // namespace platform

#define KWM_ASSERT(cond) \
  ((cond) ? static_cast<void>(0) : ::platform::AssertFailed(#cond, __FILE__, __LINE__))
