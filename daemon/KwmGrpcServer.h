// kwmd's gRPC server for outside clients: a gRPC C-core server on the configuration manager's
// gRPC address and port. kwmd accepts every connection itself and hands it to the core
// (grpc_server_add_channel_from_fd), so it knows each client's socket: the client's record in
// the gRPC client registry is keyed by that socket's peer ("ipv4:ADDRESS:PORT",
// "ipv6:[ADDRESS]:PORT"). A connection's first call registers it and sets its session up; a
// thread per connection watches the socket and the record's terminate pipe, proxies the
// client's accepted calls (GrpcProxyCall.h) one after the other, and destroys the record once
// the connection ended (polled at least every kWatchPollMs) or was terminated.
// With certificates the server speaks TLS instead: the core binds the port itself
// (grpc_server_add_http2_port with SSL server credentials: handing over accepted sockets works
// only in clear text), so clients are keyed by their call's peer string; such a record goes
// when the client is terminated or the server restarts.
//
// Each call is requested on a pluck completion queue of its own, which the call's proxy side
// takes over. What one client can make kwmd spend is bounded: at most the gRPC object's
// `sessions` clients are registered at once (the next one's calls are answered UNAVAILABLE),
// at most twice as many clear-text connections are open (further ones are closed as they are
// accepted), each with three threads (its watcher, which proxies its calls, the library's handler thread
// and no more), at most kMaxCallsPerClient calls open per connection (HTTP/2's concurrent
// streams), and messages of at most the configured message size either way.
//
// Threads: the server thread (Serve: the core's queue of new calls), an accept thread and one
// watcher per connection, all of this object. KGrpcServerStop ends them all; records stay for
// the configuration manager's purge.
#pragma once

#include <grpc/grpc.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/GrpcProxyCall.h"
#include "platform/CertificateStore.h"
#include "platform/ServerControl.h"

namespace kwmd {

class KwmGrpcServer : public KGrpcServer {
 public:
  static constexpr int kWatchPollMs = 200;
  // How long a terminated client's calls in flight may take to send their status before its
  // connection ends.
  static constexpr int kTerminateGraceMs = 1000;
  // Calls one connection may have open at once.
  static constexpr int kMaxCallsPerClient = 100;
  // Open clear-text connections, registered or not, are bounded too (each costs a watcher
  // thread): twice the gRPC object's sessions, or this many when no sessions are configured.
  static constexpr size_t kMaxConnectionsWithoutSessions = 1024;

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
  void SetProxySettings(const ProxySettings& settings) { proxy_ = settings; }

 private:
  struct Connection;
  struct Tag;

  void AcceptLoop();
  // Whether another connection may be served now; refused ones are traced.
  bool HasRoomForConnection(const std::string& key);
  void Watch(std::shared_ptr<Connection> connection);
  void RequestCall();
  // Hands the call of `request` to its client's watcher, registering the client first.
  void HandOver(Tag* request);
  // Registers the connection of a call's peer ("fd:N") when it has no record yet; the
  // connection, or NULL when the peer is no connection of this server or was refused.
  std::shared_ptr<Connection> RegisterPeer(const std::string& peer, const std::string& method);
  // The same for a TLS client, keyed by its peer string.
  std::shared_ptr<Connection> RegisterTlsPeer(const std::string& peer, const std::string& method);
  // Creates the record of `connection` and sets its session up; false when refused.
  bool RegisterLocked(Connection& connection, const std::string& method);
  // Proxies the calls queued for `connection`, on its watcher.
  void ServeCalls(Connection& connection);
  // Frees the calls still queued for `connection` (their clients see them cancelled).
  void DropCalls(Connection& connection);
  void StartWatcherLocked(const std::shared_ptr<Connection>& connection);
  bool ListenTls(const std::string& address, const std::vector<platform::Certificate>& certificates,
                 std::string& err, int& error);
  void EndConnection(Connection& connection);
  // Waits, at most kTerminateGraceMs and not past the server's stop, until the client of
  // `connection` has no call in flight.
  void LetCallsFinish(const Connection& connection);
  void ReapWatchers();

  std::function<void()> stopHook_;
  ProxySettings proxy_;  // set before Listen
  int listenFd_ = -1;
  int wakePipe_[2] = {-1, -1};  // written once by KGrpcServerStop
  int port_ = 0;
  grpc_completion_queue* cq_ = nullptr;
  grpc_server* server_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;

  std::mutex lock_;  // guards connections_, watchers_, registered_ and every connection's calls
  std::map<int, std::shared_ptr<Connection>> connections_;  // by the descriptor the core owns
  std::map<std::string, std::shared_ptr<Connection>> tlsClients_;  // by peer string
  bool tls_ = false;  // set by Listen
  size_t registered_ = 0;  // connections with a record
  struct Watcher {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Watcher> watchers_;
};

}  // namespace kwmd
