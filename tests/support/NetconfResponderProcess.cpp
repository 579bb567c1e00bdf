#include "tests/support/NetconfResponderProcess.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kwmtest {

namespace {

constexpr int kStartTimeoutMs = 10000;

// Whether "ready" came on `fd` within the start timeout.
bool ReadyLine(int fd) {
  std::string line;
  while (line.find('\n') == std::string::npos) {
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, kStartTimeoutMs) <= 0) return false;
    char c;
    if (read(fd, &c, 1) != 1) return false;
    line.push_back(c);
  }
  return line == "ready\n";
}

}  // namespace

NetconfResponderProcess::NetconfResponderProcess(const std::string& socketPath)
    : socketPath_(socketPath) {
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
    execl(KWM_NETCONF_RESPONDER_PATH, KWM_NETCONF_RESPONDER_PATH, socketPath.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  const bool ready = pid_ > 0 && ReadyLine(out[0]);
  close(out[0]);
  if (!ready) Kill();
}

NetconfResponderProcess::~NetconfResponderProcess() { Kill(); }

void NetconfResponderProcess::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::vector<platform::NetconfResponder::Session> NetconfResponderProcess::Sessions() const {
  std::string text;
  if (!platform::netconf_wire::QuerySessions(socketPath_, text)) return {};
  return platform::NetconfResponder::ParseSessionsText(text);
}

bool NetconfResponderProcess::Script(const platform::NetconfResponder::Rule& rule) const {
  return platform::netconf_wire::SendRule(socketPath_, rule);
}

bool NetconfResponderProcess::Reset() const {
  return platform::netconf_wire::SendReset(socketPath_);
}

}  // namespace kwmtest
