// A private file root for a fuzz target, in memory-backed storage when the system has it, and
// removed when the process ends.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/FileRoot.h"

namespace registryfuzz {

inline std::string& FuzzRootPath() {
  static std::string path;
  return path;
}

inline void RemoveFuzzRoot() {
  std::error_code ec;
  std::filesystem::remove_all(FuzzRootPath(), ec);
}

// Creates the root with the given directories below it and makes it the platform's file root.
inline const std::string& MakeFuzzRoot(std::initializer_list<const char*> dirs) {
  std::string base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
  std::string pattern = base + "/kwm-fuzz-registry-XXXXXX";
  if (!mkdtemp(&pattern[0])) abort();
  FuzzRootPath() = pattern;
  for (const char* dir : dirs) std::filesystem::create_directories(pattern + dir);
  atexit(RemoveFuzzRoot);
  platform::SetFileRoot(pattern);
  return FuzzRootPath();
}

}  // namespace registryfuzz
