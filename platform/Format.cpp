#include "platform/Format.h"

#include <cstdio>

namespace platform {

std::string FormatV(const char* fmt, va_list args) {
  if (!fmt) return std::string();
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n <= 0) return std::string();
  std::string text(static_cast<size_t>(n), '\0');
  std::vsnprintf(&text[0], text.size() + 1, fmt, args);
  return text;
}

}  // namespace platform
