// Whether the test runs in a sanitizer build. The address sanitizer's allocator keeps freed
// memory in its quarantine and ignores glibc's settings, and ThreadSanitizer's shadow memory
// dwarfs the process's own: memory figures say nothing there, and both builds run several times
// slower, so tests scale their loads down.
#pragma once

namespace kwmtest {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

}  // namespace kwmtest
