// Real accepted gRPC calls for the registry and session tests: an in-process C-core server on a
// free loopback port and a client that opens calls to it. Each accepted call comes with its own
// pluck queue and details, as the daemon's server hands them over; the client's side of every
// call is cancelled and released by the destructor.
#pragma once

#include <grpc/grpc.h>

#include <string>
#include <vector>

namespace kwmtest {

struct AcceptedCall {
  grpc_call* call = nullptr;
  grpc_completion_queue* callCq = nullptr;   // a pluck queue, bound to the call
  grpc_call_details* callDetails = nullptr;  // allocated with new
};

class CallAcceptor {
 public:
  CallAcceptor();
  ~CallAcceptor();
  CallAcceptor(const CallAcceptor&) = delete;
  CallAcceptor& operator=(const CallAcceptor&) = delete;

  bool ok() const { return port_ != 0; }
  // Opens a call from the client (initial metadata only, no message) and accepts it; the
  // caller owns what comes back (or hands it on).
  AcceptedCall Accept(const std::string& method = "/kwmtest.Probe/Call");

 private:
  grpc_server* server_ = nullptr;
  grpc_completion_queue* notifyCq_ = nullptr;  // a next queue registered with the server
  grpc_completion_queue* clientCq_ = nullptr;  // the client's calls complete here
  grpc_channel* channel_ = nullptr;
  std::vector<grpc_call*> clientCalls_;
  int port_ = 0;
};

}  // namespace kwmtest
