#include "daemon/KwmGrpcServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grpc/grpc_posix.h>
#include <grpc/grpc_security.h>
#include <grpc/support/alloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "libkwm/infra/CompletionHandOff.h"
#include "libkwm/infra/ConfigManager.h"
#include "libkwm/infra/GrpcClientManager.h"
#include "libkwm/infra/GrpcInfoManager.h"
#include "libkwm/infra/LogManager.h"
#include "libkwm/infra/PeerInfo.h"

namespace kwmd {

namespace {

LogManager* Log() { return LogManager::GetInstance(); }

// How long accepting pauses after a failure that passes (no descriptor left).
constexpr int kAcceptRetryMs = 100;

// The registry key of a connected socket: "ipv4:ADDRESS:PORT" or "ipv6:[ADDRESS]:PORT"; empty
// when the socket's peer cannot be read.
std::string PeerKeyOf(int fd) {
  std::string family, address, port, err;
  bool isLocal = false;
  if (GetClientConnInfo(fd, family, address, port, err, isLocal) != 0) return "";
  if (family == "ipv6") address = "[" + address + "]";
  return family + ":" + address + ":" + port;
}

// How long the server thread waits for a refusal to go out: it serves every client.
constexpr int kRefusalWaitMs = 200;

}  // namespace

// One accepted connection. `fd` is the core's; `watchFd` a descriptor of the same socket that
// the watcher polls and closes.
struct KwmGrpcServer::Connection {
  int fd = -1;
  int watchFd = -1;
  std::string key;
  bool registered = false;  // guarded by the server's lock_
  int terminateFd = -1;     // the record's terminate pipe (read end) once registered
  grpcMoviCallInfo* callInfo = nullptr;  // the record's handler record once registered
  // Counts up whenever calls wait in `calls`; the watcher polls it from the start, so that
  // the connection's first call does not wait for the watcher's next round.
  int callsWaiting = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::deque<std::unique_ptr<AcceptedGrpcCall>> calls;  // guarded by the server's lock_

  ~Connection() {
    if (callsWaiting >= 0) close(callsWaiting);
  }
};

// A tag of the server's queue: a requested call, or the server's shutdown.
struct KwmGrpcServer::Tag {
  enum Kind { kRequest, kShutdown } kind = kRequest;
  std::unique_ptr<AcceptedGrpcCall> accepted;  // a request's, until handed over
};

KwmGrpcServer::KwmGrpcServer() = default;

KwmGrpcServer::~KwmGrpcServer() {
  // The calls still queued go before the server they came from.
  connections_.clear();
  tlsClients_.clear();
  if (server_ != nullptr) grpc_server_destroy(server_);
  if (cq_ != nullptr) grpc_completion_queue_destroy(cq_);
  if (listenFd_ >= 0) close(listenFd_);
  for (int fd : wakePipe_) {
    if (fd >= 0) close(fd);
  }
}

bool KwmGrpcServer::Listen(const std::string& host, const std::string& port,
                           const std::vector<platform::Certificate>& certificates,
                           std::string& err, int& error) {
  std::string address = host;
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
  }
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(address.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
    err = "cannot listen on " + host + ":" + port + ": not a numeric address";
    error = EINVAL;
    return false;
  }
  listenFd_ = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  bool bound = listenFd_ >= 0 &&
               setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
               bind(listenFd_, found->ai_addr, found->ai_addrlen) == 0 && listen(listenFd_, 128) == 0;
  error = errno;
  freeaddrinfo(found);
  if (!bound) {
    err = "cannot listen on " + host + ":" + port + ": " + std::strerror(error);
    return false;
  }
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&local), &length);
  port_ = ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
  if (pipe2(wakePipe_, O_CLOEXEC) != 0) {
    error = errno;
    err = std::string("cannot make the gRPC server's pipe: ") + std::strerror(error);
    return false;
  }
  cq_ = grpc_completion_queue_create_for_next(nullptr);
  grpc_arg limits[] = {
      IntegerArg(GRPC_ARG_MAX_RECEIVE_MESSAGE_LENGTH, proxy_.maxMessageBytes),
      IntegerArg(GRPC_ARG_MAX_SEND_MESSAGE_LENGTH, proxy_.maxMessageBytes),
      IntegerArg(GRPC_ARG_MAX_CONCURRENT_STREAMS, kMaxCallsPerClient)};
  grpc_channel_args serverArgs = {sizeof limits / sizeof limits[0], limits};
  server_ = grpc_server_create(&serverArgs, nullptr);
  grpc_server_register_completion_queue(server_, cq_, nullptr);
  tls_ = !certificates.empty();
  if (tls_) {
    // The bind above only checked the address: the core binds it itself.
    close(listenFd_);
    listenFd_ = -1;
    std::string bracketed = host.find(':') != std::string::npos && host.front() != '['
                                ? "[" + host + "]"
                                : host;
    if (!ListenTls(bracketed + ":" + std::to_string(port_), certificates, err, error)) {
      return false;
    }
  }
  grpc_server_start(server_);
  RequestCall();
  if (!tls_) acceptThread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

bool KwmGrpcServer::ListenTls(const std::string& address,
                              const std::vector<platform::Certificate>& certificates,
                              std::string& err, int& error) {
  std::vector<grpc_ssl_pem_key_cert_pair> pairs;
  for (const platform::Certificate& certificate : certificates) {
    pairs.push_back({certificate.privateKeyPem.c_str(), certificate.certificatePem.c_str()});
  }
  grpc_server_credentials* credentials = grpc_ssl_server_credentials_create(
      nullptr, pairs.data(), pairs.size(), 0, nullptr);
  int bound = credentials ? grpc_server_add_http2_port(server_, address.c_str(), credentials) : 0;
  if (credentials) grpc_server_credentials_release(credentials);
  if (bound == 0) {
    err = "cannot listen on " + address + " over TLS";
    error = EADDRINUSE;
    return false;
  }
  return true;
}

void KwmGrpcServer::RequestCall() {
  Tag* tag = new Tag();
  tag->accepted = std::make_unique<AcceptedGrpcCall>();
  AcceptedGrpcCall& accepted = *tag->accepted;
  accepted.details = new grpc_call_details();
  grpc_call_details_init(accepted.details);
  // The call's own queue, which its proxy side plucks; only the announcement comes to cq_.
  accepted.callCq = grpc_completion_queue_create_for_pluck(nullptr);
  HandOffTag(tag);
  grpc_call_error result = grpc_server_request_call(server_, &accepted.call, accepted.details,
                                                    &accepted.metadata, accepted.callCq, cq_, tag);
  if (result != GRPC_CALL_OK) {
    Log()->TraceGrpc("%s: requesting a call failed with %d", "KGrpcServer", int(result));
    delete tag;
  }
}

void KwmGrpcServer::AcceptLoop() {
  grpc_server_credentials* insecure = grpc_insecure_server_credentials_create();
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[1].revents != 0) break;
    if (fds[0].revents == 0) continue;
    // Non-blocking, as the core requires: whichever thread polls (Serve, or a Thrift worker
    // waiting on its call to a service daemon) runs the core's reads, and a read that finds
    // nothing must return EAGAIN, not hold that thread until the client sends more.
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        Log()->TraceGrpc("%s: accept failed: %s; accepting again in %d ms", "KGrpcServer",
                         std::strerror(errno), kAcceptRetryMs);
        poll(&fds[1], 1, kAcceptRetryMs);
      }
      continue;
    }
    // gRPC's own listener does this too: without it, every small frame (a window update, a
    // ping) waits out the peer's delayed acknowledgement.
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto connection = std::make_shared<Connection>();
    connection->fd = fd;
    connection->watchFd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    connection->key = PeerKeyOf(fd);
    if (connection->watchFd < 0 || connection->key.empty()) {
      if (connection->watchFd >= 0) close(connection->watchFd);
      close(fd);
      continue;
    }
    ReapWatchers();
    if (!HasRoomForConnection(connection->key)) {
      close(connection->watchFd);
      close(fd);
      continue;
    }
    {
      std::lock_guard<std::mutex> hold(lock_);
      connections_[fd] = connection;
      StartWatcherLocked(connection);
    }
    Log()->TraceGrpc("%s: connection from %s accepted", "KGrpcServer", connection->key.c_str());
    // The core owns `fd` from here on.
    grpc_server_add_channel_from_fd(server_, fd, insecure);
  }
  grpc_server_credentials_release(insecure);
}

bool KwmGrpcServer::HasRoomForConnection(const std::string& key) {
  const unsigned sessions = ConfigManager::GetInstance()->GetGrpcMaxThreads();
  const size_t bound = sessions > 0 ? 2 * size_t(sessions) : kMaxConnectionsWithoutSessions;
  size_t open;
  {
    std::lock_guard<std::mutex> hold(lock_);
    open = connections_.size();
  }
  if (open < bound) return true;
  Log()->TraceGrpc("%s: connection from %s refused: %zu connections are open already",
                   "KGrpcServer", key.c_str(), open);
  return false;
}

void KwmGrpcServer::StartWatcherLocked(const std::shared_ptr<Connection>& connection) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  watchers_.push_back({std::thread([this, connection, done] {
                         Watch(connection);
                         *done = true;
                       }),
                       done});
}

void KwmGrpcServer::ReapWatchers() {
  std::vector<std::thread> ended;
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto it = watchers_.begin(); it != watchers_.end();) {
      if (*it->done) {
        ended.push_back(std::move(it->thread));
        it = watchers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (std::thread& thread : ended) thread.join();
}

void KwmGrpcServer::Watch(std::shared_ptr<Connection> connection) {
  for (;;) {
    int terminateFd;
    {
      std::lock_guard<std::mutex> hold(lock_);
      terminateFd = connection->terminateFd;
    }
    // poll skips the descriptors that are still -1.
    pollfd fds[4] = {{connection->watchFd, POLLRDHUP, 0},
                     {wakePipe_[0], POLLIN, 0},
                     {terminateFd, POLLIN, 0},
                     {connection->callsWaiting, POLLIN, 0}};
    int ready = poll(fds, 4, kWatchPollMs);
    if (ready < 0 && errno != EINTR) break;
    if (fds[1].revents != 0) {
      // The server stops: its connections end with it, also one whose hand-over to the core
      // raced with the core's shutdown. The record stays for the configuration manager's purge.
      if (connection->watchFd >= 0) {
        shutdown(connection->watchFd, SHUT_RDWR);
        close(connection->watchFd);
      }
      DropCalls(*connection);
      return;
    }
    if (terminateFd >= 0 && fds[2].revents != 0) {
      pipeRead(terminateFd);
      Log()->TraceGrpc("%s: client %s terminated", "KGrpcServer", connection->key.c_str());
      // A failed serving daemon fails the client's calls as it terminates the client: their
      // statuses go out before the connection ends.
      LetCallsFinish(*connection);
      if (connection->watchFd >= 0) shutdown(connection->watchFd, SHUT_RDWR);
      break;
    }
    if (fds[0].revents != 0) break;
    if (fds[3].revents != 0) {
      uint64_t count;
      if (read(connection->callsWaiting, &count, sizeof count) < 0 && errno != EAGAIN) break;
      ServeCalls(*connection);
    }
  }
  EndConnection(*connection);
}

void KwmGrpcServer::LetCallsFinish(const Connection& connection) {
  grpcClientInfo* client =
      ConfigManager::GetInstance()->GetGrpcInfoManager()->GetClientInfo(connection.key);
  if (client == nullptr || client->clientMgr == nullptr) return;
  constexpr int kCheckMs = 5;
  for (int waited = 0; waited < kTerminateGraceMs; waited += kCheckMs) {
    if (client->clientMgr->OpenCallCount() == 0) return;
    pollfd stop = {wakePipe_[0], POLLIN, 0};
    if (poll(&stop, 1, kCheckMs) > 0) return;
  }
  Log()->TraceGrpc("%s: client %s ends with calls in flight", "KGrpcServer",
                   connection.key.c_str());
}

void KwmGrpcServer::ServeCalls(Connection& connection) {
  while (!stopping_) {
    std::unique_ptr<AcceptedGrpcCall> next;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (connection.calls.empty()) return;
      next = std::move(connection.calls.front());
      connection.calls.pop_front();
    }
    ProxyGrpcCall(std::move(next), connection.key, connection.callInfo, proxy_);
  }
}

void KwmGrpcServer::DropCalls(Connection& connection) {
  std::deque<std::unique_ptr<AcceptedGrpcCall>> dropped;
  std::lock_guard<std::mutex> hold(lock_);
  dropped.swap(connection.calls);
}

void KwmGrpcServer::EndConnection(Connection& connection) {
  bool registered;
  DropCalls(connection);
  {
    std::lock_guard<std::mutex> hold(lock_);
    registered = connection.registered;
    connection.registered = false;
    if (registered) --registered_;
    auto it = connections_.find(connection.fd);
    if (it != connections_.end() && it->second.get() == &connection) connections_.erase(it);
    auto tls = tlsClients_.find(connection.key);
    if (tls != tlsClients_.end() && tls->second.get() == &connection) tlsClients_.erase(tls);
  }
  // Outside the lock: a session's teardown may wait (it joins the client's handler thread),
  // and new calls must not wait behind it. The key stays this connection's until the socket
  // is closed below.
  if (registered) {
    ConfigManager::GetInstance()->GetGrpcInfoManager()->DestroyClientInfo(connection.key);
  }
  if (connection.watchFd >= 0) close(connection.watchFd);
  Log()->TraceGrpc("%s: connection from %s ended", "KGrpcServer", connection.key.c_str());
}

std::shared_ptr<KwmGrpcServer::Connection> KwmGrpcServer::RegisterPeer(const std::string& peer,
                                                                      const std::string& method) {
  if (peer.compare(0, 3, "fd:") != 0) return nullptr;
  int fd = std::atoi(peer.c_str() + 3);
  std::lock_guard<std::mutex> hold(lock_);
  auto it = connections_.find(fd);
  if (it == connections_.end()) return nullptr;
  if (!it->second->registered && !RegisterLocked(*it->second, method)) return nullptr;
  return it->second;
}

// The runtime percent-encodes an IPv6 peer's brackets ("ipv6:%5B::1%5D:34108").
static std::string DecodedPeer(std::string peer) {
  for (auto at = peer.find("%5B"); at != std::string::npos; at = peer.find("%5B")) {
    peer.replace(at, 3, "[");
  }
  for (auto at = peer.find("%5D"); at != std::string::npos; at = peer.find("%5D")) {
    peer.replace(at, 3, "]");
  }
  return peer;
}

std::shared_ptr<KwmGrpcServer::Connection> KwmGrpcServer::RegisterTlsPeer(
    const std::string& peer, const std::string& method) {
  const std::string key = DecodedPeer(peer);
  if (key.compare(0, 5, "ipv4:") != 0 && key.compare(0, 5, "ipv6:") != 0) return nullptr;
  std::lock_guard<std::mutex> hold(lock_);
  std::shared_ptr<Connection>& connection = tlsClients_[key];
  if (connection) return connection;
  connection = std::make_shared<Connection>();
  connection->key = key;
  if (!RegisterLocked(*connection, method)) {
    tlsClients_.erase(key);
    return nullptr;
  }
  StartWatcherLocked(connection);
  return connection;
}

bool KwmGrpcServer::RegisterLocked(Connection& connection, const std::string& method) {
  const unsigned sessions = ConfigManager::GetInstance()->GetGrpcMaxThreads();
  if (sessions > 0 && registered_ >= sessions) {
    Log()->TraceGrpc("%s: %s refused: %u clients are served already", "KGrpcServer",
                     connection.key.c_str(), sessions);
    return false;
  }
  GrpcInfoManager* registry = ConfigManager::GetInstance()->GetGrpcInfoManager();
  std::string rpcName = method, err;
  grpcClientInfo* info = registry->CreateClientInfo(connection.key, connection.fd, rpcName, err);
  if (info == nullptr) {
    Log()->TraceGrpc("%s: %s", "KGrpcServer", err.c_str());
    return false;
  }
  // The session's set-up, in the order the client manager requires.
  info->clientMgr->CreateCompletionQueue(nullptr);
  info->clientMgr->SetHandlerThreadId(new pthread_t());
  grpcMoviCallInfo* callInfo = nullptr;
  info->clientMgr->InitCallInfo(&callInfo);
  connection.registered = true;
  ++registered_;
  connection.terminateFd = info->terminatePipe[0];
  connection.callInfo = callInfo;
  return true;
}

void KwmGrpcServer::HandOver(Tag* tag) {
  if (!stopping_) RequestCall();
  std::unique_ptr<AcceptedGrpcCall> accepted = std::move(tag->accepted);
  const std::string method = accepted->Method();
  char* peer = grpc_call_get_peer(accepted->call);
  std::shared_ptr<Connection> connection =
      tls_ ? RegisterTlsPeer(peer, method) : RegisterPeer(peer, method);
  gpr_free(peer);
  if (connection) {
    std::lock_guard<std::mutex> hold(lock_);
    if (connection->registered) {
      connection->calls.push_back(std::move(accepted));
      const uint64_t one = 1;
      if (write(connection->callsWaiting, &one, sizeof one) < 0) {
        Log()->TraceGrpc("%s: waking the watcher of %s failed: %s", "KGrpcServer",
                         connection->key.c_str(), std::strerror(errno));
      }
      return;
    }
  }
  RefuseGrpcCall(std::move(accepted), GRPC_STATUS_UNAVAILABLE,
                 "kwmd cannot register the client of this call", kRefusalWaitMs);
}

void KwmGrpcServer::Serve() {
  for (;;) {
    grpc_event event = grpc_completion_queue_next(cq_, gpr_inf_future(GPR_CLOCK_REALTIME), nullptr);
    if (event.type == GRPC_QUEUE_SHUTDOWN) break;
    if (event.type != GRPC_OP_COMPLETE) continue;
    TakeOverTag(event.tag);
    Tag* tag = static_cast<Tag*>(event.tag);
    if (tag->kind == Tag::kRequest && event.success) HandOver(tag);
    if (tag->kind == Tag::kShutdown) grpc_completion_queue_shutdown(cq_);
    delete tag;
  }
  // The server and its queue go with this object: KGrpcServerStop may still be cancelling.
}

void KwmGrpcServer::KGrpcServerStop() {
  if (stopping_.exchange(true)) return;
  if (stopHook_) stopHook_();
  char byte = 1;
  while (write(wakePipe_[1], &byte, 1) < 0 && errno == EINTR) {
  }
  // No connection may be handed over once the core shuts down: it would stay open unserved.
  if (acceptThread_.joinable()) acceptThread_.join();
  Tag* shutdown = new Tag();
  shutdown->kind = Tag::kShutdown;
  HandOffTag(shutdown);
  grpc_server_shutdown_and_notify(server_, cq_, shutdown);
  grpc_server_cancel_all_calls(server_);
  std::vector<Watcher> watchers;
  {
    std::lock_guard<std::mutex> hold(lock_);
    watchers.swap(watchers_);
  }
  for (Watcher& watcher : watchers) watcher.thread.join();
  if (listenFd_ >= 0) close(listenFd_);
  listenFd_ = -1;
}

}  // namespace kwmd
