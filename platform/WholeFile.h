// Reading a whole file into memory.
#pragma once

#include <string>

namespace platform {

enum class ReadResult { kOk, kOpenFailed, kReadFailed };

// The whole content of the file at `path` (as it stands: callers resolve a system path
// first), read to its end from the one file the open found; empty unless kOk. kReadFailed
// also for a directory.
ReadResult ReadWholeFile(const std::string& path, std::string& content);

}  // namespace platform
