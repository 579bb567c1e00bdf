#include "daemon/KwmGrpcServer.h"

#include "daemon/SocketBytes.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <grpc/grpc_posix.h>
#include <grpc/grpc_security.h>
#include <grpc/support/alloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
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

using Clock = std::chrono::steady_clock;

LogManager* Log() { return LogManager::GetInstance(); }

// How long accepting pauses after a failure that passes (no descriptor left).
constexpr int kAcceptRetryMs = 100;

// What a client sends first: the connection preface, then a SETTINGS frame (type 4) whose
// 9-byte header gives its length.
constexpr char kHttp2Preface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr size_t kPrefaceBytes = sizeof kHttp2Preface - 1;
constexpr size_t kFrameHeaderBytes = 9;
constexpr uint8_t kSettingsFrame = 4;
// The largest frame a client may send before it learnt the server's settings.
constexpr size_t kMaxInitialFrameBytes = 16384;

const char kCannotRegisterText[] = "kwmd cannot register the client of this call";

// What a connection may send beyond what its calls account for: its first frames, the header
// blocks of the calls the core has not handed over yet, and the pings and window updates of a
// long-lived connection.
constexpr int64_t kBaseAllowanceBytes = int64_t(1) << 20;
constexpr int64_t kControlBytesPerSecond = 64 * 1024;
// How often at most kwmd looks at what a connection sent while data flows.
constexpr std::chrono::milliseconds kTrafficCheckInterval(10);

// The most kwmd reads and discards of what a connection it ends had sent (the receive buffer
// holds a few MB at most).
constexpr size_t kMaxDiscardedBytes = size_t(64) << 20;

// The registry key of a connected socket: "ipv4:ADDRESS:PORT" or "ipv6:[ADDRESS]:PORT", an
// IPv4 client of a dual-stack socket as IPv4 (as gRPC names it); empty when the socket's peer
// cannot be read.
std::string PeerKeyOf(int fd) {
  std::string family, address, port, err;
  bool isLocal = false;
  if (GetClientConnInfo(fd, family, address, port, err, isLocal) != 0) return "";
  in6_addr mapped;
  if (family == "ipv6" && inet_pton(AF_INET6, address.c_str(), &mapped) == 1 &&
      IN6_IS_ADDR_V4MAPPED(&mapped)) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &mapped.s6_addr[12], text, sizeof text);
    return "ipv4:" + std::string(text) + ":" + port;
  }
  if (family == "ipv6") address = "[" + address + "]";
  return family + ":" + address + ":" + port;
}

// Whether `fd` is a socket connected to a peer.
bool IsConnectedSocket(int fd) {
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode)) return false;
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  return getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

// The local port of a socket; 0 when it is none.
int LocalPortOf(int fd) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
  if (local.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
  if (local.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
  return 0;
}

// A descriptor of our own of the core's socket that serves the TLS client `key` on `port`,
// found among the process's descriptors by its two ends; -1 when there is none. The core keeps
// its TLS sockets to itself: this one only watches and, when the client must go, shuts the
// socket down.
int FindTlsSocket(const std::string& key, int port) {
  DIR* listing = opendir("/proc/self/fd");
  if (listing == nullptr) return -1;
  int found = -1;
  while (dirent* entry = readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd == dirfd(listing) || !IsConnectedSocket(fd)) continue;
    if (LocalPortOf(fd) != port || PeerKeyOf(fd) != key) continue;
    // The number may have been closed and reused since: the copy is checked again.
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy >= 0 && LocalPortOf(copy) == port && PeerKeyOf(copy) == key) {
      found = copy;
      break;
    }
    if (copy >= 0) close(copy);
  }
  closedir(listing);
  return found;
}

// The runtime percent-encodes an IPv6 peer's brackets ("ipv6:%5B::1%5D:34108").
std::string DecodedPeer(std::string peer) {
  for (auto at = peer.find("%5B"); at != std::string::npos; at = peer.find("%5B")) {
    peer.replace(at, 3, "[");
  }
  for (auto at = peer.find("%5D"); at != std::string::npos; at = peer.find("%5D")) {
    peer.replace(at, 3, "]");
  }
  return peer;
}

// Reads and drops what `fd` has received, at most kMaxDiscardedBytes.
void DiscardReceived(int fd) {
  char discard[65536];
  for (size_t taken = 0; taken < kMaxDiscardedBytes;) {
    ssize_t n = recv(fd, discard, sizeof discard, MSG_DONTWAIT);
    if (n <= 0) break;
    taken += static_cast<size_t>(n);
  }
}

int MillisUntil(Clock::time_point when) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

grpc_arg PointerArg(const char* key, void* value, const grpc_arg_pointer_vtable* vtable) {
  grpc_arg arg{};
  arg.type = GRPC_ARG_POINTER;
  arg.key = const_cast<char*>(key);
  arg.value.pointer.p = value;
  arg.value.pointer.vtable = vtable;
  return arg;
}

}  // namespace

// One client connection: a clear-text one kwmd accepted (`fd` is the core's once handed over;
// `watchFd` a descriptor of the same socket that the watcher polls and closes), or a TLS one
// (`fd` -1; `watchFd` found by its peer, or -1).
struct KwmGrpcServer::Connection {
  int fd = -1;
  int watchFd = -1;
  std::string key;
  bool tls = false;
  Clock::time_point since = Clock::now();  // accepted, or a TLS client's first call
  // Watcher only.
  bool handedOver = false;         // the core has `fd`
  bool loginClockStopped = false;  // logged in, or served a package that skips the check
  bool unregisterWhenIdle = false;  // a refused login's record waits for its calls to end
  // Guarded by the server's lock_.
  Clock::time_point resetWindow = Clock::now();
  int resetsInWindow = 0;     // calls reset before their request came, in the second since
  int completedInWindow = 0;  // calls proxied or answered, in the same second
  bool ending = false;        // kwmd shut the socket down
  bool flooded = false;       // ... for flooding kwmd (with streams or bytes)
  // What the client sent by the time its last call's request had come (or the connection was
  // handed over), when, and whether the watcher waits for a request now: the bytes beyond are
  // bounded by what the calls still to come may bring.
  int64_t explainedBytes = 0;
  Clock::time_point explainedAt = Clock::now();
  bool awaitingRequest = false;
  // The client's record: written by the watcher alone, under lock_; the watcher reads them
  // without it, every other thread under it.
  bool registered = false;
  int terminateFd = -1;                  // the record's terminate pipe (read end)
  grpcMoviCallInfo* callInfo = nullptr;  // the record's handler record
  GrpcClientManager* session = nullptr;  // the record's session
  std::deque<std::unique_ptr<AcceptedGrpcCall>> calls;
  // Counts up whenever calls wait in `calls`; the watcher polls it from the start, so that
  // the connection's first call does not wait for the watcher's next round.
  int callsWaiting = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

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
  port_ = LocalPortOf(listenFd_);
  if (pipe2(wakePipe_, O_CLOEXEC) != 0) {
    error = errno;
    err = std::string("cannot make the gRPC server's pipe: ") + std::strerror(error);
    return false;
  }
  loginsRequired_ = !ConfigManager::GetInstance()->GetGrpcSkipAuthentication();
  sendBufferBytes_ = static_cast<int>(
      std::min<unsigned>(ConfigManager::GetInstance()->GetGrpcSocketSendBufferSize(), INT_MAX));
  cq_ = grpc_completion_queue_create_for_next(nullptr);
  grpc_resource_quota* quota = grpc_resource_quota_create("kwmd gRPC server");
  grpc_resource_quota_resize(quota, static_cast<size_t>(limits_.memoryQuotaBytes));
  std::vector<grpc_arg> args = {
      IntegerArg(GRPC_ARG_MAX_RECEIVE_MESSAGE_LENGTH, proxy_.maxMessageBytes),
      IntegerArg(GRPC_ARG_MAX_SEND_MESSAGE_LENGTH, proxy_.maxMessageBytes),
      IntegerArg(GRPC_ARG_MAX_CONCURRENT_STREAMS, kMaxCallsPerClient),
      IntegerArg(GRPC_ARG_MAX_METADATA_SIZE, limits_.maxMetadataBytes),
      PointerArg(GRPC_ARG_RESOURCE_QUOTA, quota, grpc_resource_quota_arg_vtable())};
  if (limits_.loginTimeoutSeconds > 0) {
    // A TLS client's handshake is the core's; it ends within the same time.
    args.push_back(IntegerArg(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS,
                              limits_.loginTimeoutSeconds * 1000));
  }
  grpc_channel_args serverArgs = {args.size(), args.data()};
  server_ = grpc_server_create(&serverArgs, nullptr);
  grpc_resource_quota_unref(quota);  // the server holds its own reference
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
  monitor_ = std::make_unique<TrafficMonitor>([this](int fd) { CheckTraffic(fd); },
                                              kTrafficCheckInterval);
  if (!monitor_->Start()) {
    error = errno;
    err = std::string("cannot watch the gRPC server's connections: ") + std::strerror(error);
    return false;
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
  pthread_setname_np(pthread_self(), "kwm-grpc-accept");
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
    // 0 leaves the kernel's own size, and its autotuning.
    if (sendBufferBytes_ > 0) {
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBufferBytes_, sizeof sendBufferBytes_);
    }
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
    bool started = false;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (HasRoomForConnection(connection->key, connections_.size())) {
        connections_[fd] = connection;
        started = StartWatcherLocked(connection);
        if (!started) connections_.erase(fd);
      }
    }
    if (!started) {
      close(connection->watchFd);
      close(fd);
      continue;
    }
    Log()->TraceGrpc("%s: connection from %s accepted", "KGrpcServer", connection->key.c_str());
  }
}

bool KwmGrpcServer::HasRoomForConnection(const std::string& key, size_t open) {
  const unsigned sessions = ConfigManager::GetInstance()->GetGrpcMaxThreads();
  const size_t bound = sessions > 0 ? 2 * size_t(sessions) : kMaxConnectionsWithoutSessions;
  if (open < bound) return true;
  Log()->TraceGrpc("%s: connection from %s refused: %zu connections are open already",
                   "KGrpcServer", key.c_str(), open);
  return false;
}

bool KwmGrpcServer::StartWatcherLocked(const std::shared_ptr<Connection>& connection) {
  // Once the server stops, its stop has taken the watchers to join: a later one would be left.
  if (stopping_) return false;
  auto done = std::make_shared<std::atomic<bool>>(false);
  watchers_.push_back({std::thread([this, connection, done] {
                         Watch(connection);
                         *done = true;
                       }),
                       done});
  return true;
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

bool KwmGrpcServer::HandOverAfterPreface(Connection& connection) {
  const int timeoutSeconds = limits_.loginTimeoutSeconds;
  const Clock::time_point deadline = connection.since + std::chrono::seconds(timeoutSeconds);
  size_t needed = kPrefaceBytes + kFrameHeaderBytes;
  bool complete = false;
  const char* refusal = nullptr;
  char bytes[kPrefaceBytes + kFrameHeaderBytes + kMaxInitialFrameBytes];
  while (!complete && refusal == nullptr) {
    // Woken only once the bytes still missing are there: a client that trickles its preface
    // costs a wake-up per byte no more than the end of the wait does.
    int lowat = static_cast<int>(needed);
    setsockopt(connection.watchFd, SOL_SOCKET, SO_RCVLOWAT, &lowat, sizeof lowat);
    pollfd fds[2] = {{connection.watchFd, POLLIN | POLLRDHUP, 0}, {wakePipe_[0], POLLIN, 0}};
    int ready = poll(fds, 2, timeoutSeconds > 0 ? MillisUntil(deadline) : -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || fds[1].revents != 0) return false;
    if (ready == 0) {
      refusal = "no HTTP/2 preface within the login timeout";
      break;
    }
    ssize_t got = recv(connection.watchFd, bytes, needed, MSG_PEEK | MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got <= 0) return false;  // the client went
    size_t have = static_cast<size_t>(got);
    if (std::memcmp(bytes, kHttp2Preface, std::min(have, kPrefaceBytes)) != 0) {
      refusal = "not an HTTP/2 client";
    } else if (have < needed) {
      if (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) return false;
    } else if (needed == kPrefaceBytes + kFrameHeaderBytes) {
      const auto* header = reinterpret_cast<const unsigned char*>(bytes + kPrefaceBytes);
      const size_t length = (size_t(header[0]) << 16) | (size_t(header[1]) << 8) | header[2];
      if (header[3] != kSettingsFrame || length % 6 != 0 || length > kMaxInitialFrameBytes) {
        refusal = "its first frame is no SETTINGS frame";
      } else {
        needed += length;
        complete = length == 0;
      }
    } else {
      complete = true;
    }
  }
  int one = 1;
  setsockopt(connection.watchFd, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
  if (refusal != nullptr) {
    Log()->TraceGrpc("%s: connection from %s closed: %s", "KGrpcServer", connection.key.c_str(),
                     refusal);
    return false;
  }
  // No socket may reach the core once it shuts down: it would stay open unserved. The core may
  // read and parse what the client sent inside the hand-over, for as long as it keeps sending:
  // it runs under a lock of its own, not under lock_, which the traffic check needs.
  std::lock_guard<std::mutex> handingOver(handOverLock_);
  if (stopping_) return false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    connection.handedOver = true;
    // Only the preface and its SETTINGS are accounted for: what came with them is the calls'.
    WatchTrafficLocked(connection, static_cast<int64_t>(needed));
  }
  grpc_server_credentials* insecure = grpc_insecure_server_credentials_create();
  grpc_server_add_channel_from_fd(server_, connection.fd, insecure);
  grpc_server_credentials_release(insecure);
  return true;
}

void KwmGrpcServer::Watch(std::shared_ptr<Connection> connection) {
  pthread_setname_np(pthread_self(), "kwm-grpc-watch");
  if (!connection->tls && !HandOverAfterPreface(*connection)) {
    EndConnection(*connection);
    return;
  }
  for (;;) {
    // Written by this thread alone.
    const int terminateFd = connection->terminateFd;
    int waitMs = kWatchPollMs;
    const int loginWaitMs = LoginClockWaitMs(*connection);
    if (loginWaitMs >= 0 && loginWaitMs < waitMs) waitMs = loginWaitMs;
    // poll skips the descriptors that are still -1.
    pollfd fds[4] = {{connection->watchFd, POLLRDHUP, 0},
                     {wakePipe_[0], POLLIN, 0},
                     {terminateFd, POLLIN, 0},
                     {connection->callsWaiting, POLLIN, 0}};
    int ready = poll(fds, 4, waitMs);
    if (ready < 0 && errno != EINTR) break;
    if (fds[1].revents != 0) {
      // The server stops: its connections end with it. The record stays for the
      // configuration manager's purge.
      CloseWatchFd(*connection);
      DropCalls(*connection);
      return;
    }
    if (terminateFd >= 0 && fds[2].revents != 0) {
      pipeRead(terminateFd);
      Log()->TraceGrpc("%s: client %s terminated", "KGrpcServer", connection->key.c_str());
      // A failed serving daemon fails the client's calls as it terminates the client: their
      // statuses go out before the connection ends.
      LetCallsFinish(*connection);
      CloseConnection(*connection, nullptr);
      break;
    }
    if (fds[0].revents != 0) break;
    if (fds[3].revents != 0) {
      uint64_t count;
      if (read(connection->callsWaiting, &count, sizeof count) < 0 && errno != EAGAIN) break;
      if (!ServeCalls(*connection)) break;
    }
    // At the latest one poll round after the refused call ended.
    if (connection->unregisterWhenIdle) {
      connection->unregisterWhenIdle = !UnregisterIfIdle(*connection);
    }
    if (LoginOverdue(*connection)) {
      CloseConnection(*connection, "not logged in within the login timeout");
      break;
    }
  }
  bool flooded;
  {
    std::lock_guard<std::mutex> hold(lock_);
    flooded = connection->flooded;
  }
  EndConnection(*connection);
  if (flooded) ReturnFloodMemory();
}

void KwmGrpcServer::ReturnFloodMemory() {
  // The core made a call of every stream the flood opened, and this server takes them one by
  // one and refuses them: once no more come, what they took is free (some of it a little
  // later: the core releases a refused call once its cancel has gone through the connection),
  // but spread over the allocator's arenas, which keep it. It goes back to the system here.
  constexpr int kQuietMs = 100;
  constexpr int kMaxWaitMs = 5000;
  uint64_t refused = ~uint64_t(0);
  for (int waited = 0; waited < kMaxWaitMs && refusedCalls_ != refused; waited += kQuietMs) {
    refused = refusedCalls_;
    pollfd stop = {wakePipe_[0], POLLIN, 0};
    if (poll(&stop, 1, kQuietMs) > 0) return;
  }
  for (int pauseMs : {0, 500, 1000}) {
    pollfd stop = {wakePipe_[0], POLLIN, 0};
    if (poll(&stop, 1, pauseMs) > 0) return;
    malloc_trim(0);
  }
  Log()->TraceGrpc("%s: the memory of the flood's calls was given back", "KGrpcServer");
}

int KwmGrpcServer::LoginClockWaitMs(const Connection& connection) const {
  if (!loginsRequired_ || limits_.loginTimeoutSeconds == 0 || connection.loginClockStopped) {
    return -1;
  }
  return MillisUntil(connection.since + std::chrono::seconds(limits_.loginTimeoutSeconds));
}

bool KwmGrpcServer::LoginOverdue(const Connection& connection) const {
  return LoginClockWaitMs(connection) == 0;
}

void KwmGrpcServer::CloseConnection(Connection& connection, const char* why) {
  std::lock_guard<std::mutex> hold(lock_);
  ShutDownLocked(connection, why);
}

void KwmGrpcServer::LetCallsFinish(const Connection& connection) {
  GrpcClientManager* session;
  {
    std::lock_guard<std::mutex> hold(lock_);
    session = connection.session;
  }
  // The record is destroyed on this thread only: it stays while this waits.
  if (session == nullptr) return;
  constexpr int kCheckMs = 5;
  for (int waited = 0; waited < kTerminateGraceMs; waited += kCheckMs) {
    if (session->OpenCallCount() == 0) return;
    pollfd stop = {wakePipe_[0], POLLIN, 0};
    if (poll(&stop, 1, kCheckMs) > 0) return;
  }
  Log()->TraceGrpc("%s: client %s ends with calls in flight", "KGrpcServer",
                   connection.key.c_str());
}

bool KwmGrpcServer::ServeCalls(Connection& connection) {
  while (!stopping_) {
    std::unique_ptr<AcceptedGrpcCall> next;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (connection.calls.empty()) return true;
      next = std::move(connection.calls.front());
      connection.calls.pop_front();
      // A call of a registered client stays one whose request may come, as it was queued.
      connection.awaitingRequest = connection.registered;
    }
    // Only this thread registers and unregisters the connection's client.
    if (!connection.registered) {
      if (!Register(connection, next->Method())) {
        CancelGrpcCall(std::move(next), GRPC_STATUS_UNAVAILABLE, kCannotRegisterText);
        continue;
      }
      std::lock_guard<std::mutex> hold(lock_);
      connection.awaitingRequest = true;
    }
    const ProxyResult result =
        ProxyGrpcCall(std::move(next), connection.key, connection.callInfo, proxy_);
    if (result.loginClockStops) connection.loginClockStopped = true;
    if (!AccountForCall(connection, result.outcome == ProxyOutcome::kRequestNeverArrived)) {
      return false;
    }
    connection.unregisterWhenIdle =
        result.outcome == ProxyOutcome::kLoginRefused && !UnregisterIfIdle(connection);
  }
  return true;
}

void KwmGrpcServer::WatchTrafficLocked(Connection& connection, int64_t explained) {
  if (connection.watchFd < 0) return;
  connection.explainedBytes = explained;
  connection.explainedAt = Clock::now();
  byWatchFd_[connection.watchFd] = &connection;
  monitor_->Add(connection.watchFd);
}

bool KwmGrpcServer::AccountForCall(Connection& connection, bool reset) {
  // Only this thread closes the watcher's descriptor: the socket is read outside the lock.
  const int64_t received = connection.watchFd >= 0 ? BytesReceivedOn(connection.watchFd) : -1;
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> hold(lock_);
  connection.awaitingRequest = false;
  if (connection.watchFd >= 0) {
    if (received > connection.explainedBytes) connection.explainedBytes = received;
    connection.explainedAt = now;
  }
  return CountOutcomeLocked(connection, reset);
}

void KwmGrpcServer::CheckTraffic(int watchFd) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = byWatchFd_.find(watchFd);
  if (it == byWatchFd_.end() || it->second->ending) return;
  Connection& connection = *it->second;
  const int64_t received = BytesReceivedOn(watchFd);
  // A header block never ended, or frames of calls that never come: while a header block is
  // open, HTTP/2 lets no other frame through, so no call can account for what follows it.
  const int64_t perCall = int64_t(proxy_.maxMessageBytes) + limits_.maxMetadataBytes;
  // The calls still to bring their requests, and the last one accounted for: a request refused
  // before its end (one over max-message-size) may still be on its way in.
  const int64_t pending =
      int64_t(connection.calls.size()) + (connection.awaitingRequest ? 1 : 0) + 1;
  const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(
                              Clock::now() - connection.explainedAt).count();
  const int64_t allowance = connection.explainedBytes + kBaseAllowanceBytes +
                            int64_t(kMaxCallsPerClient) * limits_.maxMetadataBytes +
                            pending * perCall + seconds * kControlBytesPerSecond;
  if (received <= allowance) return;
  const std::string why = "it sent " + std::to_string(received - connection.explainedBytes) +
                          " bytes that no call accounts for";
  connection.flooded = true;
  ShutDownLocked(connection, why.c_str());
}

bool KwmGrpcServer::CountOutcomeLocked(Connection& connection, bool reset) {
  const Clock::time_point now = Clock::now();
  if (now - connection.resetWindow >= std::chrono::seconds(1)) {
    connection.resetWindow = now;
    connection.resetsInWindow = 0;
    connection.completedInWindow = 0;
  }
  ++(reset ? connection.resetsInWindow : connection.completedInWindow);
  if (connection.resetsInWindow <= limits_.resetStreamRate ||
      connection.resetsInWindow <= connection.completedInWindow) {
    return true;
  }
  connection.flooded = true;
  ShutDownLocked(connection, "it resets streams faster than it completes them");
  return false;
}

void KwmGrpcServer::ShutDownLocked(Connection& connection, const char* why) {
  if (connection.ending) return;
  connection.ending = true;
  if (why != nullptr) {
    Log()->TraceGrpc("%s: connection from %s closed: %s", "KGrpcServer", connection.key.c_str(),
                     why);
  }
  // The core owns the socket (or its own descriptor of it): it sees the end and ends the calls.
  if (connection.watchFd < 0) return;
  // The end goes out first. What the client sent and the core has not read yet would still
  // reach the core (and a flood's frames each cost it a call or a header): it is taken out of
  // its way, which also opens the receive window again. Once the read side is shut too,
  // whatever the client sends next makes the kernel reset the connection, whether the core
  // reads or not (a core short of memory stops reading, and would never see the end).
  shutdown(connection.watchFd, SHUT_WR);
  DiscardReceived(connection.watchFd);
  shutdown(connection.watchFd, SHUT_RD);
  DiscardReceived(connection.watchFd);
}

void KwmGrpcServer::DropCalls(Connection& connection) {
  std::deque<std::unique_ptr<AcceptedGrpcCall>> dropped;
  std::lock_guard<std::mutex> hold(lock_);
  dropped.swap(connection.calls);
}

bool KwmGrpcServer::Register(Connection& connection, const std::string& method) {
  GrpcInfoManager* registry = ConfigManager::GetInstance()->GetGrpcInfoManager();
  const unsigned sessions = ConfigManager::GetInstance()->GetGrpcMaxThreads();
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (sessions > 0 && registered_ >= sessions) {
      Log()->TraceGrpc("%s: %s refused: %u clients are served already", "KGrpcServer",
                       connection.key.c_str(), sessions);
      return false;
    }
    // Counted at once: two connections registering together cannot both take the last one.
    ++registered_;
  }
  std::string rpcName = method, err;
  grpcClientInfo* info = registry->CreateClientInfo(connection.key, connection.fd, rpcName, err);
  grpcMoviCallInfo* callInfo = nullptr;
  if (info != nullptr) {
    // The session's set-up, in the order the client manager requires.
    info->clientMgr->CreateCompletionQueue(nullptr);
    info->clientMgr->SetHandlerThreadId(new pthread_t());
    info->clientMgr->InitCallInfo(&callInfo);
  } else {
    Log()->TraceGrpc("%s: %s", "KGrpcServer", err.c_str());
  }
  std::lock_guard<std::mutex> hold(lock_);
  if (info == nullptr) {
    --registered_;
    return false;
  }
  connection.registered = true;
  connection.terminateFd = info->terminatePipe[0];
  connection.callInfo = callInfo;
  connection.session = info->clientMgr;
  return true;
}

bool KwmGrpcServer::UnregisterIfIdle(Connection& connection) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!connection.registered || connection.session->IsClientAuthenticated()) return true;
    // A queued call is served under this record; an open one ends soon.
    if (!connection.calls.empty()) return true;
    if (connection.session->OpenCallCount() != 0) return false;
    connection.registered = false;
    connection.terminateFd = -1;
    connection.callInfo = nullptr;
    connection.session = nullptr;
    --registered_;
  }
  // A call arriving meanwhile waits in the queue: this thread registers the client again
  // before it serves it.
  ConfigManager::GetInstance()->GetGrpcInfoManager()->DestroyClientInfo(connection.key);
  return true;
}

void KwmGrpcServer::EndConnection(Connection& connection) {
  bool registered;
  DropCalls(connection);
  {
    std::lock_guard<std::mutex> hold(lock_);
    registered = connection.registered;
    connection.registered = false;
    connection.session = nullptr;
    connection.callInfo = nullptr;
    connection.terminateFd = -1;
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
  if (!connection.handedOver && connection.fd >= 0) close(connection.fd);
  CloseWatchFd(connection);
  Log()->TraceGrpc("%s: connection from %s ended", "KGrpcServer", connection.key.c_str());
}

void KwmGrpcServer::CloseWatchFd(Connection& connection) {
  std::lock_guard<std::mutex> hold(lock_);
  if (connection.watchFd < 0) return;
  if (byWatchFd_.erase(connection.watchFd) != 0) monitor_->Remove(connection.watchFd);
  shutdown(connection.watchFd, SHUT_RDWR);
  close(connection.watchFd);
  connection.watchFd = -1;
}

std::shared_ptr<KwmGrpcServer::Connection> KwmGrpcServer::ConnectionOfPeerLocked(
    const std::string& peer) {
  if (peer.compare(0, 3, "fd:") != 0) return nullptr;
  int fd = std::atoi(peer.c_str() + 3);
  auto it = connections_.find(fd);
  return it == connections_.end() ? nullptr : it->second;
}

std::shared_ptr<KwmGrpcServer::Connection> KwmGrpcServer::TlsConnectionOf(
    const std::string& peer) {
  const std::string key = DecodedPeer(peer);
  if (key.compare(0, 5, "ipv4:") != 0 && key.compare(0, 5, "ipv6:") != 0) return nullptr;
  {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = tlsClients_.find(key);
    if (it != tlsClients_.end()) return it->second;
    if (!HasRoomForConnection(key, tlsClients_.size())) return nullptr;
  }
  ReapWatchers();
  auto connection = std::make_shared<Connection>();
  connection->key = key;
  connection->tls = true;
  connection->watchFd = FindTlsSocket(key, port_);
  if (connection->watchFd < 0) {
    Log()->TraceGrpc("%s: the socket of TLS client %s was not found: its end shows only at its "
                     "termination or the server's restart",
                     "KGrpcServer", key.c_str());
  }
  std::lock_guard<std::mutex> hold(lock_);
  std::shared_ptr<Connection>& entry = tlsClients_[key];
  if (!entry) {
    entry = connection;
    if (!StartWatcherLocked(entry)) {
      tlsClients_.erase(key);
      return nullptr;
    }
    WatchTrafficLocked(*entry, BytesReceivedOn(entry->watchFd));
  } else if (connection->watchFd >= 0) {
    close(connection->watchFd);  // another call of the client came first
  }
  return entry;
}

void KwmGrpcServer::HandOver(Tag* tag) {
  if (!stopping_) RequestCall();
  std::unique_ptr<AcceptedGrpcCall> accepted = std::move(tag->accepted);
  char* peerText = grpc_call_get_peer(accepted->call);
  const std::string peer = peerText;
  gpr_free(peerText);
  std::shared_ptr<Connection> connection;
  if (tls_) connection = TlsConnectionOf(peer);
  bool queued = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!tls_) connection = ConnectionOfPeerLocked(peer);
    if (!connection) {
      ++refusedCalls_;
    } else {
      // The calls waiting here and those in flight: a client that resets its streams (which
      // then no longer count against HTTP/2's bound) cannot make kwmd queue more.
      size_t open = connection->calls.size();
      if (connection->session != nullptr) open += connection->session->OpenCallCount();
      queued = open < size_t(kMaxCallsPerClient);
      if (queued) connection->calls.push_back(std::move(accepted));
      // HTTP/2 lets no more streams be open: only streams the client reset make room for more.
      if (!queued) CountOutcomeLocked(*connection, true);
    }
  }
  if (!connection) {
    CancelGrpcCall(std::move(accepted), GRPC_STATUS_UNAVAILABLE, kCannotRegisterText);
    return;
  }
  if (queued) {
    // Outside the lock; the descriptor is the connection's, which `connection` keeps.
    const uint64_t one = 1;
    if (write(connection->callsWaiting, &one, sizeof one) < 0) {
      Log()->TraceGrpc("%s: waking the watcher of %s failed: %s", "KGrpcServer",
                       connection->key.c_str(), std::strerror(errno));
    }
    return;
  }
  ++refusedCalls_;
  CancelGrpcCall(std::move(accepted), GRPC_STATUS_RESOURCE_EXHAUSTED,
                 "kwmd: more than " + std::to_string(kMaxCallsPerClient) +
                     " calls are open on this connection");
}

void KwmGrpcServer::Serve() {
  pthread_setname_np(pthread_self(), "kwm-grpc-server");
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
  {
    // Set under the locks that every hand-over of a socket and every new watcher take.
    std::lock_guard<std::mutex> handingOver(handOverLock_);
    std::lock_guard<std::mutex> hold(lock_);
    if (stopping_.exchange(true)) return;
  }
  if (stopHook_) stopHook_();
  char byte = 1;
  while (write(wakePipe_[1], &byte, 1) < 0 && errno == EINTR) {
  }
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
