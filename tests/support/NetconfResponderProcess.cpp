/*
 * Runs the responder program as a child process and reaches it through its Unix socket: the
 * constructor waits for its start-up line, and queries, rules and resets then go out as control
 * requests to that path.
 */
#include "tests/support/NetconfResponderProcess.h"

#include "tests/support/ChildProcess.h"

namespace kwmtest {

namespace {

constexpr int kStartTimeoutMs = 10000;

}  // namespace

NetconfResponderProcess::NetconfResponderProcess(const std::string& socketPath)
    : socketPath_(socketPath) {
  std::string line;
  pid_ = StartChildReadingLine(KWM_NETCONF_RESPONDER_PATH, {socketPath}, kStartTimeoutMs, line);
  // The responder prints this line only after listen() succeeds, so control requests can connect
  // from then on.
  if (line != "ready\n") Kill();
}

NetconfResponderProcess::~NetconfResponderProcess() { Kill(); }

void NetconfResponderProcess::Kill() { KillChild(pid_); }

std::vector<platform::NetconfResponder::Session> NetconfResponderProcess::Sessions() const {
  std::string text;
  // A failed query and a responder without sessions both give an empty vector.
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
