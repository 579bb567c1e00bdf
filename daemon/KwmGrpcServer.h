// kwmd's gRPC server for outside clients: a gRPC C-core server on the configuration manager's
// gRPC address and port. kwmd accepts every connection itself and hands it to the core
// (grpc_server_add_channel_from_fd), so it knows each client's socket: the client's record in
// the gRPC client registry is keyed by that socket's peer ("ipv4:ADDRESS:PORT",
// "ipv6:[ADDRESS]:PORT"). A connection's first call registers it and sets its session up; a
// thread per connection watches the socket and the record's terminate pipe, and destroys the
// record once the connection ended (polled at least every kWatchPollMs) or was terminated.
// With certificates the server speaks TLS instead: the core binds the port itself
// (grpc_server_add_http2_port with SSL server credentials: handing over accepted sockets works
// only in clear text), so clients are keyed by their call's peer string; such a record goes
// when the client is terminated or the server restarts.
// Calls are answered UNIMPLEMENTED: they are not proxied to the service daemons yet.
//
// Threads: the server thread (Serve: the core's queue of new and answered calls), an accept
// thread and one watcher per connection, all of this object. KGrpcServerStop ends them all;
// records stay for the configuration manager's purge.
#pragma once

#include <grpc/grpc.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/CertificateStore.h"
#include "platform/ServerControl.h"

namespace kwmd {

class KwmGrpcServer : public KGrpcServer {
 public:
  static constexpr int kWatchPollMs = 200;
  // The status and text of every call until calls are proxied.
  static constexpr const char* kUnimplementedText =
      "kwmd does not proxy gRPC calls to the service daemons yet";

  KwmGrpcServer();
  ~KwmGrpcServer() override;  // after KGrpcServerStop and the end of Serve, or without Listen
  KwmGrpcServer(const KwmGrpcServer&) = delete;
  KwmGrpcServer& operator=(const KwmGrpcServer&) = delete;

  // Binds `host` (brackets allowed around an IPv6 address) and `port`, and starts the core
  // server, over TLS with `certificates` when there are any; false with `err` and `error` (the
  // errno, EADDRINUSE for a port in use).
  bool Listen(const std::string& host, const std::string& port,
              const std::vector<platform::Certificate>& certificates, std::string& err,
              int& error);
  int Port() const { return port_; }
  // The server thread's body: serves until KGrpcServerStop.
  void Serve();
  // Shuts the core server down, cancels every call, ends the accept and watcher threads, and
  // makes Serve return. Calls the stop hook first, when one is set.
  void KGrpcServerStop() override;
  // Set before Listen.
  void SetStopHook(std::function<void()> hook) { stopHook_ = std::move(hook); }

 private:
  struct Connection;
  struct Tag;

  void AcceptLoop();
  void Watch(std::shared_ptr<Connection> connection);
  void RequestCall();
  void Answer(Tag* request);
  // Registers the connection of a call's peer ("fd:N") when it has no record yet; the
  // connection's key, or "" when the peer is no connection of this server.
  std::string RegisterPeer(const std::string& peer, const std::string& method);
  // The same for a TLS client, keyed by its peer string.
  std::string RegisterTlsPeer(const std::string& peer, const std::string& method);
  // Creates the record of `connection` and sets its session up; false when refused.
  bool RegisterLocked(Connection& connection, const std::string& method);
  void StartWatcherLocked(const std::shared_ptr<Connection>& connection);
  bool ListenTls(const std::string& address, const std::vector<platform::Certificate>& certificates,
                 std::string& err, int& error);
  void EndConnection(Connection& connection);
  void ReapWatchers();

  std::function<void()> stopHook_;
  int listenFd_ = -1;
  int wakePipe_[2] = {-1, -1};  // written once by KGrpcServerStop
  int port_ = 0;
  grpc_completion_queue* cq_ = nullptr;
  grpc_server* server_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;

  std::mutex lock_;  // guards connections_ and watchers_; held around registration and destroy
  std::map<int, std::shared_ptr<Connection>> connections_;  // by the descriptor the core owns
  std::map<std::string, std::shared_ptr<Connection>> tlsClients_;  // by peer string
  bool tls_ = false;  // set by Listen
  struct Watcher {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Watcher> watchers_;
};

}  // namespace kwmd
