// kwmd's start of the gRPC server (kwm_grpc_start_accept_thread): a KwmGrpcServer on the
// configuration manager's gRPC address and port, bound at once (a port in use is tried again
// retry-count times, retry-interval seconds apart, then fails the start with EADDRINUSE), its
// thread started, and server and thread recorded with the configuration
// manager before the start returns. Each start frees the server and thread of the last one,
// which the configuration manager stopped and joined before it started again.
//
// Owned by the daemon's main thread; Start runs on the thread that applies the configuration.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "daemon/KwmGrpcServer.h"
#include "daemon/ServerThread.h"

namespace kwmd {

// The store's certificates of `names` for the SSL server `server` ("gRPC", "Thrift"); false
// (with the reason on stderr and errno ENOENT) when there are none or one is missing or bad.
bool FindCertificates(const char* server, const std::vector<std::string>& names,
                      std::vector<platform::Certificate>& certificates);

class GrpcServerStarter {
 public:
  // `announce` is called after every start with the server listening (kwmd's stdout line).
  explicit GrpcServerStarter(std::function<void(const KwmGrpcServer&)> announce);
  ~GrpcServerStarter();
  GrpcServerStarter(const GrpcServerStarter&) = delete;
  GrpcServerStarter& operator=(const GrpcServerStarter&) = delete;

  // The start as the configuration manager calls it: 0, or -1 with errno set.
  int Start();
  // At the daemon's stop: stops the server still running, joins its thread and drops its
  // clients; false when the thread did not end by `deadline`.
  bool StopForExit(std::chrono::steady_clock::time_point deadline);
  // Frees the last server and thread (after StopForExit).
  void Release();

 private:
  // A server with kwmd's settings, its stop bounded by `thread`'s.
  static std::unique_ptr<KwmGrpcServer> MakeServer(ServerThread& thread);

  std::function<void(const KwmGrpcServer&)> announce_;
  std::unique_ptr<KwmGrpcServer> server_;  // the last start's
  std::unique_ptr<ServerThread> thread_;   // the last start's
};

}  // namespace kwmd
