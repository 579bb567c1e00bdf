// The frame of a small grpc++ service daemon, shared by the sample service daemon and the test
// daemons: it takes "--listen HOST:PORT" (port 0 picks a free one), listens there with the
// services that the caller adds, prints one line "NAME: listening on HOST:PORT" once it serves,
// and serves until SIGINT or SIGTERM.
#pragma once

#include <functional>
#include <string>

#include <grpcpp/grpcpp.h>

namespace kwmexample {

// Runs the daemon called `name` on the calling thread, which must be the process's only thread
// so far (the stop signals are blocked for every thread that grpc++ starts). `addServices`
// registers the daemon's services with the builder; they must outlive the call. Returns the
// exit status: 0 after a clean stop, 1 when it cannot listen, 2 for bad usage.
int RunServiceDaemon(const char* name, int argc, char** argv, const std::string& defaultListen,
                     const std::function<void(grpc::ServerBuilder&)>& addServices);

}  // namespace kwmexample
