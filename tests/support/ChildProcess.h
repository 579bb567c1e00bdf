// A helper program of the tests as a real child process whose standard output is a pipe that
// the test reads one line of (a port, a "ready"). The child dies with the test process.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kwmtest {

// Starts `path` with `args` (after the program name) and reads the first line it prints within
// `timeoutMs` into `line` ("" when none came). The child's pid, or -1 when it could not start;
// a child that printed nothing is still running (KillChild ends it).
pid_t StartChildReadingLine(const char* path, const std::vector<std::string>& args, int timeoutMs,
                            std::string& line);
// Ends the child with SIGKILL and reaps it; `pid` becomes -1. Nothing for a pid <= 0.
void KillChild(pid_t& pid);

}  // namespace kwmtest
