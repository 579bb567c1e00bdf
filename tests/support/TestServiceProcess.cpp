#include "tests/support/TestServiceProcess.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace kwmtest {

namespace {

const int kStartTimeoutMs = 10000;

// Reads one line from `fd` within the start timeout; empty when none came.
std::string ReadLine(int fd) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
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

TestServiceProcess::TestServiceProcess() {
  int out[2];
  if (pipe(out) != 0) return;
  pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    execl(ExecutablePath(), ExecutablePath(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  if (pid_ > 0) {
    std::string line = ReadLine(out[0]);
    port_ = atoi(line.c_str());
  }
  close(out[0]);
  if (port_ == 0) Kill();
}

TestServiceProcess::~TestServiceProcess() { Kill(); }

void TestServiceProcess::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string TestServiceProcess::target() const { return "127.0.0.1:" + std::to_string(port_); }

std::string TestServiceProcess::MethodPath(const std::string& method) {
  return "/kwmtest.TestService/" + method;
}

const char* TestServiceProcess::ExecutablePath() { return KWM_TEST_SERVICE_PATH; }

}  // namespace kwmtest
