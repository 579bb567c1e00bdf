// kwmd's gRPC server for outside clients: a gRPC C-core server on the configuration manager's
// gRPC address and port. kwmd accepts every clear-text connection itself and hands it to the
// core (grpc_server_add_channel_from_fd) once the client's HTTP/2 preface and SETTINGS have
// arrived, so it knows each client's socket: the client's record in the gRPC client registry is
// keyed by that socket's peer ("ipv4:ADDRESS:PORT", "ipv6:[ADDRESS]:PORT"). With certificates
// the server speaks TLS instead: the core binds the port and owns the sockets (handing over
// accepted sockets works only in clear text), and kwmd finds a TLS client's socket among its
// descriptors by the peer of the client's first call.
//
// A thread per connection (its watcher) watches the socket and the record's terminate pipe,
// registers the client at its first call, proxies the client's calls (GrpcProxyCall.h) one after
// the other, and destroys the record once the connection ended (polled at least every
// kWatchPollMs) or was terminated. Where logins are required, a connection not logged in within
// the login timeout is closed; a client whose only calls were refused for want of a login keeps
// no record.
//
// Each call is requested on a pluck completion queue of its own, which the call's proxy side
// takes over. What one client can make kwmd spend is bounded: at most the gRPC object's
// `sessions` clients are registered at once (the next one's calls are answered UNAVAILABLE),
// at most twice as many connections are open (further ones are closed as they are accepted),
// each with two threads (its watcher and the library's handler thread), at most
// kMaxCallsPerClient calls accepted and not yet ended per connection (more are answered
// RESOURCE_EXHAUSTED), a bounded rate of streams reset before their request came, the metadata
// of a call and what the core holds for the server (GrpcServerLimits), and messages of at most
// the configured message size either way.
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

#include "daemon/DaemonConfig.h"
#include "daemon/GrpcProxyCall.h"
#include "daemon/TrafficMonitor.h"
#include "platform/CertificateStore.h"
#include "platform/ServerControl.h"

namespace kwmd {

class KwmGrpcServer : public KGrpcServer {
 public:
  static constexpr int kWatchPollMs = 200;
  // How long a terminated client's calls in flight may take to send their status before its
  // connection ends.
  static constexpr int kTerminateGraceMs = 1000;
  // Calls one connection may have open at once: HTTP/2's concurrent streams, and the calls
  // accepted and not yet ended (a stream the client reset no longer counts as open for HTTP/2).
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
  void SetLimits(const GrpcServerLimits& limits) { limits_ = limits; }

 private:
  struct Connection;
  struct Tag;

  void AcceptLoop();
  // Whether another connection may be served now; refused ones are traced.
  bool HasRoomForConnection(const std::string& key, size_t open);
  void Watch(std::shared_ptr<Connection> connection);
  // Waits for a clear-text connection's HTTP/2 preface and SETTINGS frame, then hands the socket
  // to the core; false when the connection is to be closed (traced) or the server stops.
  bool HandOverAfterPreface(Connection& connection);
  void RequestCall();
  // Queues the call of `request` for its connection's watcher, or refuses it.
  void HandOver(Tag* request);
  // The clear-text connection of a call's peer ("fd:N"), or NULL. Requires lock_ held.
  std::shared_ptr<Connection> ConnectionOfPeerLocked(const std::string& peer);
  // The connection of a TLS client, keyed by its peer string: made with its watcher at the
  // client's first call; NULL when no more may be served.
  std::shared_ptr<Connection> TlsConnectionOf(const std::string& peer);
  // Registers the client of `connection` when it has no record; false when refused (traced).
  bool Register(Connection& connection, const std::string& method);
  // Destroys the record of a client that holds no call and is not logged in: a refused login
  // must not keep a session. False when the record stays because calls are still open (the
  // refused call itself may be, while its handler finishes it): the watcher tries again.
  bool UnregisterIfIdle(Connection& connection);
  // Proxies the calls queued for `connection`, on its watcher; false when the connection is to
  // be ended (it resets streams faster than the bound).
  bool ServeCalls(Connection& connection);
  // Counts a call of `connection` as reset before its request came, or as completed; false (the
  // connection shut down, traced) when the resets exceed the bound. Requires lock_ held.
  bool CountOutcomeLocked(Connection& connection, bool reset);
  // Shuts the connection's socket down once, traced with `why` unless NULL: the core, which
  // owns it, sees it end. Requires lock_ held.
  void ShutDownLocked(Connection& connection, const char* why);
  // Shuts down and closes the watcher's descriptor of the socket.
  void CloseWatchFd(Connection& connection);
  // Has the traffic monitor watch the connection's socket, `explained` bytes of what it sent
  // accounted for. Requires lock_ held.
  void WatchTrafficLocked(Connection& connection, int64_t explained);
  // After a call was proxied (its request came) or answered: what the client sent so far is
  // accounted for, and the call counted (CountOutcomeLocked); false when the connection is to
  // be ended.
  bool AccountForCall(Connection& connection, bool reset);
  // The traffic monitor's check of a socket with new bytes: a connection that sent more than its
  // calls account for is shut down.
  void CheckTraffic(int watchFd);
  // Whether the client of `connection` has not logged in within the login timeout, where
  // logins are required (traced once it has not).
  bool LoginOverdue(const Connection& connection) const;
  // How long the watcher may wait before it looks at the login clock again; -1: no need.
  int LoginClockWaitMs(const Connection& connection) const;
  // Frees the calls still queued for `connection` (their clients see them cancelled).
  void DropCalls(Connection& connection);
  bool StartWatcherLocked(const std::shared_ptr<Connection>& connection);
  bool ListenTls(const std::string& address, const std::vector<platform::Certificate>& certificates,
                 std::string& err, int& error);
  // ShutDownLocked under the lock.
  void CloseConnection(Connection& connection, const char* why);
  void EndConnection(Connection& connection);
  // After a connection ended for flooding kwmd with streams: waits until the core has handed
  // over the last of them, then gives the memory they took back to the system.
  void ReturnFloodMemory();
  // Waits, at most kTerminateGraceMs and not past the server's stop, until the client of
  // `connection` has no call in flight.
  void LetCallsFinish(const Connection& connection);
  void ReapWatchers();

  std::function<void()> stopHook_;
  ProxySettings proxy_;      // set before Listen
  GrpcServerLimits limits_;  // set before Listen
  int listenFd_ = -1;
  int wakePipe_[2] = {-1, -1};  // written once by KGrpcServerStop
  int port_ = 0;
  grpc_completion_queue* cq_ = nullptr;
  grpc_server* server_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> refusedCalls_{0};  // calls answered by the server thread itself
  std::thread acceptThread_;

  // Taken around each hand-over of a socket to the core, and to set stopping_ (none after it).
  // Taken before lock_.
  std::mutex handOverLock_;
  // Guards connections_, tlsClients_, watchers_, registered_, byWatchFd_, every connection's
  // calls and record; no new watcher starts once stopping_ is set under it.
  std::mutex lock_;
  std::map<int, std::shared_ptr<Connection>> connections_;  // by the descriptor the core owns
  std::map<std::string, std::shared_ptr<Connection>> tlsClients_;  // by peer string
  bool tls_ = false;             // set by Listen
  bool loginsRequired_ = false;  // set by Listen
  int sendBufferBytes_ = 0;      // SO_SNDBUF of accepted sockets, set by Listen; 0: the kernel's
  size_t registered_ = 0;  // connections with a record
  struct Watcher {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Watcher> watchers_;
  std::map<int, Connection*> byWatchFd_;  // the connections the monitor watches
  // Made by Listen, after every other member: it goes first, and no check runs after that.
  std::unique_ptr<TrafficMonitor> monitor_;
};

}  // namespace kwmd
