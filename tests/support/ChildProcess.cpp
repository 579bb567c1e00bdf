#include "tests/support/ChildProcess.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace kwmtest {

namespace {

// Reads one line from `fd` within `timeoutMs`; empty when none came.
std::string ReadLine(int fd, int timeoutMs) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (line.empty() || line.back() != '\n') {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return "";
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(left)) <= 0) return "";
    char c;
    if (read(fd, &c, 1) != 1) return "";
    line.push_back(c);
  }
  return line;
}

}  // namespace

pid_t StartChildReadingLine(const char* path, const std::vector<std::string>& args, int timeoutMs,
                            std::string& line) {
  line.clear();
  int out[2];
  if (pipe(out) != 0) return -1;
  std::vector<char*> argv = {const_cast<char*>(path)};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    execv(path, argv.data());
    _exit(127);
  }
  close(out[1]);
  if (pid > 0) line = ReadLine(out[0], timeoutMs);
  close(out[0]);
  return pid;
}

void KillChild(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  pid = -1;
}

}  // namespace kwmtest
