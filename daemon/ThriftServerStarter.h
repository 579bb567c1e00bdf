// kwmd's start of the Thrift server (kwm_thrift_start_accept_thread): a KwmThriftServer from the
// configuration manager's settings, bound at once (a port in use fails the start with
// EADDRINUSE), its thread started, and server and thread recorded with the configuration
// manager before the start returns. The server gets the client manager of the moment (the
// configuration manager makes a new one before every start) with the daemon's session-close
// callbacks. Each start frees what the last one made: its server and thread, which the
// configuration manager stopped and joined before it started again, and the client manager it
// forgot.
//
// Owned by the daemon's main thread; Start runs on the thread that applies the configuration.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "daemon/KwmThriftServer.h"
#include "daemon/ServerThread.h"
#include "libkwm/infra/ClientManager.h"

namespace kwmd {

class ThriftServerStarter {
 public:
  struct Options {
    // Called after every start with the server listening, to say where (kwmd's stdout line).
    std::function<void(const KwmThriftServer&, unsigned sessions)> announce;
    // The session-close callbacks registered with every new client manager (NULL: none).
    ClientManager::TamdGatewayHandler tamdGatewayHandler = nullptr;
    ClientManager::VosdCloseSession vosdCloseSession = nullptr;
    // Called on the serving thread when accepting failed for good or serving threw.
    std::function<void(const std::string&)> serveFailed;
  };

  explicit ThriftServerStarter(Options options);
  ~ThriftServerStarter();  // Release, when it was not called
  ThriftServerStarter(const ThriftServerStarter&) = delete;
  ThriftServerStarter& operator=(const ThriftServerStarter&) = delete;

  // The start as the configuration manager calls it: 0, or -1 with errno set.
  int Start();
  // At the daemon's stop: stops the server still running and joins its thread; false when the
  // thread did not end by `deadline` (it is then left running).
  bool StopForExit(std::chrono::steady_clock::time_point deadline);
  // Frees the last server, thread and client manager (after StopForExit).
  void Release();

 private:
  Options options_;
  std::unique_ptr<KwmThriftServer> server_;  // the last start's
  std::unique_ptr<ServerThread> thread_;     // the last start's
  ClientManager* manager_ = nullptr;         // the client manager the last start installed
};

}  // namespace kwmd
