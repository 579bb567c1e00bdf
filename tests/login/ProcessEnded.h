// Whether a process the tests saw has ended, for the helpers' children, which the login helper
// leaves behind and a process other than the test or kwmd (one that may never reap them) gets.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>

namespace logintest {

// Gone, or a zombie.
inline bool ProcessEnded(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  std::string::size_type paren = line.rfind(')');
  if (paren == std::string::npos || paren + 2 >= line.size()) return true;
  const char state = line[paren + 2];
  return state == 'Z' || state == 'X';
}

}  // namespace logintest
