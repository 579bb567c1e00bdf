/*
 * Runs a thread for each started server that does nothing but wait on a shared condition variable
 * until the server's running flag is cleared. The platform's starters lead to Start, which logs
 * the configured address, creates the thread and hands ConfigManager a server object and a pointer
 * to the thread handle. A stop through that object ends in Server::Stop, which wakes the thread.
 * One mutex guards the log and both flags, so the order of log lines is the order of events.
 */
#include "tests/config/ServerDouble.h"

#include <cerrno>

#include "libkwm/infra/ConfigManager.h"

namespace kwmtest {

class ServerDouble::GrpcServer : public KGrpcServer {
 public:
  explicit GrpcServer(Server& server) : server_(server) {}
  void KGrpcServerStop() override { server_.Stop(); }

 private:
  Server& server_;
};

// Never serves: only its stop is used.
class ServerDouble::ThriftServer : public apache::thrift::server::TThreadPoolServer {
 public:
  explicit ThriftServer(Server& server)
      : TThreadPoolServer(std::shared_ptr<apache::thrift::TProcessor>(),
                          std::shared_ptr<apache::thrift::transport::TServerTransport>(),
                          std::shared_ptr<apache::thrift::transport::TTransportFactory>(),
                          std::shared_ptr<apache::thrift::protocol::TProtocolFactory>()),
        server_(server) {}
  void stop() override { server_.Stop(); }

 private:
  Server& server_;
};

ServerDouble::ServerDouble() {
  // Stop and Run reach the lock through owner, so it must be set before a start can happen.
  grpc_.owner = thrift_.owner = this;
  grpc_.name = "grpc";
  thrift_.name = "thrift";
  grpcObject_.reset(new GrpcServer(grpc_));
  thriftObject_.reset(new ThriftServer(thrift_));
  // The failure fields are read at each start, not here, so a test can change them between starts.
  platform::SetServerStarters([this] { return Start(grpc_, grpcFailure); },
                              [this] { return Start(thrift_, thriftFailure); });
}

ServerDouble::~ServerDouble() {
  // The starters hold this object's address; they go first so that no new start arrives while the
  // threads are being ended.
  platform::SetServerStarters(nullptr, nullptr);
  EndThread(grpc_);
  EndThread(thrift_);
}

// The lock is released before Stop, which takes the same non-recursive mutex. A server that is not
// running is skipped, because joining a thread a second time is undefined.
void ServerDouble::EndThread(Server& server) {
  bool running;
  {
    std::lock_guard<std::mutex> hold(lock_);
    running = server.running;
  }
  if (!running) return;
  server.Stop();
  pthread_join(server.thread, nullptr);
}

std::vector<std::string> ServerDouble::TakeLog() {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<std::string> taken;
  taken.swap(log_);
  return taken;
}

void ServerDouble::Log(const std::string& line) {
  std::lock_guard<std::mutex> hold(lock_);
  log_.push_back(line);
}

int ServerDouble::Start(Server& server, int failure) {
  ConfigManager* config = ConfigManager::GetInstance();
  if (server.name == "grpc") {
    Log("grpc start " + config->GetGrpcHost() + ":" + config->GetGrpcPort());
  } else {
    Log("thrift start " + config->GetThriftHost() + ":" + std::to_string(config->GetThriftPort()));
  }
  if (failure != 0) {
    // Set after the log line is written, so nothing in between can overwrite errno. A failed start
    // is therefore logged too.
    errno = failure;
    return -1;
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Must precede pthread_create: a thread that found the flag still false would end at once.
    server.running = true;
  }
  if (pthread_create(&server.thread, nullptr, Run, &server) != 0) return -1;
  if (!record) return 0;
  if (server.name == "grpc") {
    config->SetGrpcServer(grpcObject_.get());
    config->SetGrpcServerThread(&server.thread);
  } else {
    config->SetThriftServer(thriftObject_.get());
    config->SetThriftServerThread(&server.thread);
  }
  return 0;
}

void* ServerDouble::Run(void* arg) {
  auto* server = static_cast<Server*>(arg);
  ServerDouble* owner = server->owner;
  std::unique_lock<std::mutex> hold(owner->lock_);
  // Both servers share the condition variable, so the predicate sends a thread back to sleep when
  // the other server was stopped.
  owner->changed_.wait(hold, [server] { return !server->running; });
  owner->log_.push_back(server->name + " thread ended");
  return nullptr;
}

void ServerDouble::Server::Stop() {
  std::lock_guard<std::mutex> hold(owner->lock_);
  owner->log_.push_back(name + " stop");
  running = false;
  owner->changed_.notify_all();
}

}  // namespace kwmtest
