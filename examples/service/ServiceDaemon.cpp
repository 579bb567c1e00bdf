/*
 * Checks the arguments, starts the server and parks the calling thread in sigwait while grpc++
 * threads serve the calls. The stop signals must be blocked before BuildAndStart creates those
 * threads.
 */
#include "examples/service/ServiceDaemon.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace kwmexample {

namespace {

int Usage(const char* name) {
  std::fprintf(stderr, "usage: %s [--listen HOST:PORT]\n", name);
  return 2;
}

}  // namespace

int RunServiceDaemon(const char* name, int argc, char** argv, const std::string& defaultListen,
                     const std::function<void(grpc::ServerBuilder&)>& addServices) {
  std::string listen = defaultListen;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--listen") == 0 && i + 1 < argc) {
      listen = argv[++i];
    } else {
      return Usage(name);
    }
  }
  // Searching from the end keeps a bracketed IPv6 host whole: "[::1]:0" splits into "[::1]" and
  // "0".
  std::string::size_type colon = listen.rfind(':');
  if (colon == std::string::npos) return Usage(name);

  // Every thread grpc++ starts inherits the blocked signals; only sigwait below takes them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  int port = 0;
  grpc::ServerBuilder builder;
  // BuildAndStart fills in port, which stays 0 if the address cannot be bound.
  builder.AddListeningPort(listen, grpc::InsecureServerCredentials(), &port);
  addServices(builder);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::fprintf(stderr, "%s: cannot listen on %s\n", name, listen.c_str());
    return 1;
  }
  std::printf("%s: listening on %s:%d\n", name, listen.substr(0, colon).c_str(), port);
  // A piped stdout is fully buffered, so without the flush a waiting parent process would not see
  // the line.
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stopSignals, &signal);
  server->Shutdown();
  server->Wait();
  return 0;
}

}  // namespace kwmexample
