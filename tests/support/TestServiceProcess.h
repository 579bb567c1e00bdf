// The grpc++ test service (kwm-test-service) as a real child process on a free loopback port.
// Starting it forks and execs the executable and reads the port it prints; the destructor (or
// Kill) ends it with SIGKILL and reaps it. The child also dies with the test process.
//
// Methods of "/kwmtest.TestService/" (messages in tests/support/test_service.proto):
//   Echo          the request bytes unchanged (any protobuf bytes); client metadata comes back
//                 as initial metadata, "x-trailing: echo" as trailing metadata
//   Answer        AnswerRequest {code, details, reply}: that status and details
//   EchoMetadata  MetadataReply: the received client metadata (sorted by key)
//   Stream        StreamRequest {count, delay_ms, empty_at, code, details, payload_size,
//                 large_at, large_size}: count StreamReply messages (the one at empty_at is
//                 empty; payloads of payload_size bytes, large_size at large_at), then that status
//   Hang          no answer until the call is cancelled or its deadline passes
#pragma once

#include <sys/types.h>

#include <string>

#include "tests/support/LoopbackPort.h"

namespace kwmtest {

class TestServiceProcess {
 public:
  // Starts the service and waits (bounded) for its port; ok() tells whether it came up.
  TestServiceProcess();
  ~TestServiceProcess();
  TestServiceProcess(const TestServiceProcess&) = delete;
  TestServiceProcess& operator=(const TestServiceProcess&) = delete;

  bool ok() const { return port_ != 0; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // "127.0.0.1:<port>", a channel target.
  std::string target() const;
  // Ends the service now (SIGKILL) and reaps it; the port stays closed afterwards.
  void Kill();

  // The RPC path of a method of the service: MethodPath("Echo") is "/kwmtest.TestService/Echo".
  static std::string MethodPath(const std::string& method);
  // Path of the kwm-test-service executable.
  static const char* ExecutablePath();

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace kwmtest
