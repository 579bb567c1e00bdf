// A double of the daemon's two servers at the server-control seam: each start records what it
// was asked for (with the address and port read back through the configuration accessors),
// runs a thread that lives until the server is stopped, and records server and thread with the
// configuration manager, as the daemon's servers do. Stops and thread ends are recorded too.
#pragma once

#include <pthread.h>
#include <thrift/server/TThreadPoolServer.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ServerControl.h"

namespace kwmtest {

class ServerDouble {
 public:
  ServerDouble();
  ~ServerDouble();  // ends every thread still running; removes the starts
  ServerDouble(const ServerDouble&) = delete;
  ServerDouble& operator=(const ServerDouble&) = delete;

  // What happened since the last call: "grpc start HOST:PORT", "grpc stop", "grpc thread
  // ended", and the same for "thrift".
  std::vector<std::string> TakeLog();

  // When not 0, the starts of that server fail with this errno.
  int grpcFailure = 0;
  int thriftFailure = 0;
  // When false, a start records no server and thread with the configuration manager.
  bool record = true;

  // One server: its thread runs until Stop.
  struct Server {
    ServerDouble* owner = nullptr;
    std::string name;
    pthread_t thread{};
    bool running = false;  // guarded by owner->lock_
    void Stop();
  };

 private:
  class GrpcServer;
  class ThriftServer;

  int Start(Server& server, int failure);
  static void* Run(void* arg);
  void Log(const std::string& line);
  void EndThread(Server& server);

  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> log_;  // guarded by lock_
  Server grpc_, thrift_;
  std::unique_ptr<GrpcServer> grpcObject_;
  std::unique_ptr<ThriftServer> thriftObject_;
};

}  // namespace kwmtest
