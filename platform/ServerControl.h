// The daemon's server control as the library calls it: starting the accept thread of the gRPC
// or the Thrift server, and the gRPC server object whose stop ends that server's thread.
//
// The daemon's servers implement the starts and install them once, before the configuration
// manager first reads its settings (platform::SetServerStarters); tests install doubles. Without
// an installed start a call fails with ENOSYS.
#pragma once

#include <functional>

// Start the accept thread of the gRPC or the Thrift server. They return 0 when the thread was
// started; otherwise non-zero with errno telling why. The configuration manager calls them after
// it stored the new settings, so the server reads them through the configuration accessors.
int kwm_grpc_start_accept_thread();
int kwm_thrift_start_accept_thread();

// The daemon's gRPC server as the configuration manager sees it: the daemon records its server
// object (SetGrpcServer) and its thread (SetGrpcServerThread) once the server runs; the library
// never frees either.
class KGrpcServer {
 public:
  virtual ~KGrpcServer() = default;
  // Makes the thread that runs the server end: the configuration manager joins that thread
  // right after this returns.
  virtual void KGrpcServerStop() = 0;
};

namespace platform {

// Installs the two starts (an empty function removes one). Each returns what the start
// function returns and sets errno on failure. Not to be called while a start runs.
void SetServerStarters(std::function<int()> grpcStart, std::function<int()> thriftStart);

}  // namespace platform
