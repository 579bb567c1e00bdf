// The NETCONF responder program (kwm-netconf-responder) as a real child process on a socket in
// a directory of the test's. The destructor (or Kill) ends it with SIGKILL and reaps it; it also
// dies with the test process.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/NetconfResponder.h"

namespace kwmtest {

class NetconfResponderProcess {
 public:
  // Starts the responder on `socketPath` and waits (bounded) until it listens.
  explicit NetconfResponderProcess(const std::string& socketPath);
  ~NetconfResponderProcess();
  NetconfResponderProcess(const NetconfResponderProcess&) = delete;
  NetconfResponderProcess& operator=(const NetconfResponderProcess&) = delete;

  bool ok() const { return pid_ > 0; }
  const std::string& socketPath() const { return socketPath_; }
  void Kill();

  // What the responder recorded (empty when it cannot be asked), a rule, a reset.
  std::vector<platform::NetconfResponder::Session> Sessions() const;
  bool Script(const platform::NetconfResponder::Rule& rule) const;
  bool Reset() const;

 private:
  std::string socketPath_;
  pid_t pid_ = -1;
};

}  // namespace kwmtest
