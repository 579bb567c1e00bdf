// printf-style formatting into a std::string, shared by the trace file and the system log.
#pragma once

#include <cstdarg>
#include <string>

namespace platform {

// The text `fmt` formats to with `args` (which are consumed); empty for a NULL format.
std::string FormatV(const char* fmt, va_list args);

}  // namespace platform
