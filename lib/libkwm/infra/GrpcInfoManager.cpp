/*
 * Keeps a map from peer string to client record and takes each record through registration,
 * termination request and destruction. CreateClientInfo completes a record before filing it, so
 * one found in the map has its session, queue, pipes and call mutex. TerminateClient just marks
 * the session and writes to a pipe; the freeing is left to DestroyClientInfo and PurgeClientInfo,
 * which share destroyClientInfo. Both hold clientMutex throughout, whereas GetClientInfo returns a
 * bare pointer that is no longer protected by the lock.
 */
#include "libkwm/infra/GrpcInfoManager.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <new>
#include <optional>

#include "libkwm/infra/GrpcClientManager.h"
#include "libkwm/infra/LogManager.h"
#include "libkwm/infra/TracedMutexLock.h"
#include "platform/Assert.h"

namespace {

LogManager* Log() { return LogManager::GetInstance(); }

struct PeerParts {
  std::string protocol, address, port;
};

// The protocol word before the first ':'; the address between the first and the last ':' and
// the port after the last one. A local peer keeps everything after "unix:" as its address.
PeerParts SplitPeer(const std::string& peer) {
  std::string::size_type first = peer.find(':');
  // Without a colon the whole string serves as all three parts: "abc" gives "abc", "abc", "abc".
  if (first == std::string::npos) return {peer, peer, peer};
  PeerParts parts{peer.substr(0, first), "", ""};
  // Decided before the last colon is looked for, because a local address may contain colons:
  // "unix:/run/a:7" gives address "/run/a:7" and an empty port.
  if (parts.protocol == "unix") {
    parts.address = peer.substr(first + 1);
    return parts;
  }
  std::string::size_type last = peer.rfind(':');
  // A single colon leaves one piece for both: "ipv4:8080" gives address "8080" and port "8080".
  if (last == first) {
    parts.address = parts.port = peer.substr(first + 1);
  } else {
    // In "ipv6:[::1]:4711" the first colon is at 4 and the last at 10, so substr(5, 5) gives
    // "[::1]" and the port is "4711". The brackets stay; IsClientConnected strips them when
    // comparing.
    parts.address = peer.substr(first + 1, last - first - 1);
    parts.port = peer.substr(last + 1);
  }
  return parts;
}

// Takes the array by reference so that both ends can be reset to -1. Ends never opened, or closed
// before, are skipped.
void ClosePipe(int (&ends)[2]) {
  for (int& fd : ends) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

// A pipe whose ends are not inherited by child processes. The terminate pipe's write end does
// not block: TerminateClient writes while holding the client mutex.
int MakePipe(int (&ends)[2], bool nonBlockingWrite) {
  // Returns the errno value, not -1, so callers can pass it to strerror. pipe2 sets close-on-exec
  // as it creates the ends, leaving no gap in which another thread's fork and exec could inherit
  // them.
  if (pipe2(ends, O_CLOEXEC) != 0) return errno;
  // Affects the write end alone; the read end still blocks.
  if (nonBlockingWrite && fcntl(ends[1], F_SETFL, O_NONBLOCK) != 0) {
    // Saved first, since close() in ClosePipe may overwrite errno.
    int rc = errno;
    ClosePipe(ends);
    return rc;
  }
  return 0;
}

}  // namespace

GrpcInfoManager::GrpcInfoManager() {
  clientMap = new (std::nothrow) std::map<std::string, grpcClientInfo*>();
  if (clientMap == nullptr) {
    Log()->TraceGrpc("%s: Error while allocating memory for client map", "GrpcInfoManager");
    KWM_ASSERT(clientMap != nullptr);
  }
  pthread_mutex_init(&clientMutex, nullptr);
}

GrpcInfoManager::~GrpcInfoManager() {
  // Needs both the map and the mutex, so it runs before either goes.
  PurgeClientInfo();
  delete clientMap;
  pthread_mutex_destroy(&clientMutex);
}

grpcClientInfo* GrpcInfoManager::CreateClientInfo(std::string peer, int& fd, std::string& rpcName,
                                                  std::string& err) {
  const char* who = "CreateClientInfo";
  // An early way out only: the lock is dropped again on return, so the emplace further down
  // decides whether the peer is new.
  if (GetClientInfo(peer) != nullptr) {
    Log()->TraceGrpc("%s: client info for peer %s exists already", who, peer.c_str());
    err = "KGrpcServer: Client info for peer " + peer + " exists already for RPC " + rpcName;
    return nullptr;
  }
  auto* info = new (std::nothrow) grpcClientInfo();
  if (info != nullptr) info->callQueue = new (std::nothrow) GrpcCallQueue();
  PeerParts parts = SplitPeer(peer);
  if (info != nullptr && info->callQueue != nullptr) {
    info->clientFd = fd;
    info->clientMgr =
        new (std::nothrow) GrpcClientManager(parts.protocol, parts.address, parts.port, fd);
  }
  // One test covers all three allocations, since a failed step leaves its pointer NULL and later
  // steps are skipped.
  if (info == nullptr || info->callQueue == nullptr || info->clientMgr == nullptr) {
    const char* failure = "std::bad_alloc";
    Log()->TraceGrpc("%s: %s error while allocating memory for client info for peer %s", who,
                     failure, peer.c_str());
    // Passes false because the pipes and the call mutex do not exist yet. The client's socket is
    // not closed on this or any other failure path here.
    if (info != nullptr) destroyClientInfo(info, false);
    err = std::string("KGrpcServer: ") + failure +
          " while allocating memory for client Info for RPC " + rpcName;
    return nullptr;
  }
  int rc = MakePipe(info->callPipe, false);
  // Skipped when the first pipe failed, so rc keeps the first error.
  if (rc == 0) rc = MakePipe(info->terminatePipe, true);
  if (rc != 0) {
    // destroyClientInfo with false does not touch the pipes, so they are closed here; an end that
    // was never opened is still -1.
    ClosePipe(info->callPipe);
    ClosePipe(info->terminatePipe);
    destroyClientInfo(info, false);
    Log()->TraceGrpc("%s: Pipe creation failed for client %s due to %s", who, peer.c_str(),
                     strerror(rc));
    err = "KGrpcServer: Pipe descriptor initilialization failed for RPC " + rpcName + "due to " +
          strerror(rc);
    return nullptr;
  }
  // The last part to be set up: from here on the record is complete and must be destroyed with
  // true.
  rc = pthread_mutex_init(&info->callMutex, nullptr);
  if (rc != 0) {
    ClosePipe(info->callPipe);
    ClosePipe(info->terminatePipe);
    destroyClientInfo(info, false);
    Log()->TraceGrpc("%s: Call Mutex initalization failed for client %s due to %s", who,
                     peer.c_str(), strerror(rc));
    err = "KGrpcServer: Call Mutex initilialization failed for RPC " + rpcName + " due to " +
          strerror(rc);
    return nullptr;
  }
  bool inserted;
  {
    TracedMutexLock hold(&clientMutex, who, "Client mutex", LogManager::kFlagGrpc);
    // emplace leaves an existing entry alone, so a thread that loses the race cannot displace the
    // registered record.
    inserted = clientMap->emplace(peer, info).second;
  }
  if (!inserted) {
    // Registered meanwhile by another thread. The new session has no channel or id yet, so its
    // teardown touches nothing of the registered one's.
    destroyClientInfo(info, true);
    err = "KGrpcServer: Client info for peer " + peer + " exists already for RPC " + rpcName;
    return nullptr;
  }
  Log()->TraceGrpc("%s: client info for peer %s created successfully", who, peer.c_str());
  return info;
}

grpcClientInfo* GrpcInfoManager::GetClientInfo(std::string peer) {
  TracedMutexLock hold(&clientMutex, "GetClientInfo", "Client mutex", LogManager::kFlagGrpc);
  auto found = clientMap->find(peer);
  return found == clientMap->end() ? nullptr : found->second;
}

int GrpcInfoManager::TerminateClient(std::string& peer, bool checkConnected, bool& terminated) {
  const char* who = "TerminateClient";
  terminated = false;
  TracedMutexLock hold(&clientMutex, who, "Client mutex", LogManager::kFlagGrpc);
  auto found = clientMap->find(peer);
  if (found == clientMap->end()) {
    Log()->TraceGrpc("%s: Client %s not found in client map", who, peer.c_str());
    return 1;
  }
  grpcClientInfo* info = found->second;
  // Returning 0 with `terminated` still false tells the caller that the client is connected and
  // was left alone.
  if (checkConnected && info->clientMgr->IsClientConnected()) return 0;
  Log()->TraceGrpc("%s: Client %s will be terminated", who, peer.c_str());
  // Marked before the byte is written, so whoever the pipe wakes finds IsClientTerminate() true.
  info->clientMgr->SetClientTerminate();
  // The write end does not block, so a full pipe makes this fail instead of stalling every user of
  // clientMutex.
  if (pipeWrite(info->terminatePipe[1]) < 0) {
    Log()->TraceGrpc("%s: Pipe write failed for client %s", who, peer.c_str());
    return 1;
  }
  terminated = true;
  return 0;
}

void GrpcInfoManager::DestroyClientInfo(std::string peer) {
  const char* who = "DestroyClientInfo";
  TracedMutexLock hold(&clientMutex, who, "Client mutex", LogManager::kFlagGrpc);
  auto found = clientMap->find(peer);
  if (found == clientMap->end()) {
    Log()->TraceGrpc("%s: peer %s not found in client map", who, peer.c_str());
    return;
  }
  // Destroying and erasing within one hold means no lookup can return the freed record.
  destroyClientInfo(found->second, true);
  clientMap->erase(found);
  Log()->TraceGrpc("%s: peer %s deleted from client map", who, peer.c_str());
}

void GrpcInfoManager::PurgeClientInfo() {
  TracedMutexLock hold(&clientMutex, "PurgeClientInfo", "Client mutex", LogManager::kFlagGrpc);
  // The entries point to freed records until clear() runs, which the lock hides from other
  // threads. The map itself stays usable for new registrations.
  for (auto& entry : *clientMap) destroyClientInfo(entry.second, true);
  clientMap->clear();
}

void GrpcInfoManager::destroyClientInfo(grpcClientInfo* info, bool full) {
  const char* who = "destroyClientInfo";
  // The session goes first: its destructor joins the handler thread, if started, and cancels the
  // open calls before the pipes, queue and record disappear. It may be NULL after a failed
  // allocation.
  delete info->clientMgr;
  info->clientMgr = nullptr;
  // `full` means that the pipes are open and the call mutex is initialised.
  if (full) {
    close(info->callPipe[0]);
    close(info->callPipe[1]);
    close(info->terminatePipe[0]);
    close(info->terminatePipe[1]);
  }
  {
    std::optional<TracedMutexLock> callHold;
    // The inner block ends this hold before the mutex is destroyed below; destroying a locked
    // mutex is undefined.
    if (full) callHold.emplace(&info->callMutex, who, "Call mutex", LogManager::kFlagGrpc);
    if (info->callQueue != nullptr) {
      PurgeCallQueue(info->callQueue);
      delete info->callQueue;
      info->callQueue = nullptr;
    }
  }
  if (full) pthread_mutex_destroy(&info->callMutex);
  delete info;
}

// Takes no lock itself; for a registered record, destroyClientInfo holds callMutex around it.
void GrpcInfoManager::PurgeCallQueue(GrpcCallQueue* queue) {
  while (!queue->empty()) {
    grpc_call_info_s* record = queue->front();
    // Drops the record's reference to the call before the queue that serves the call is shut down
    // and destroyed.
    if (record->call != nullptr) grpc_call_unref(record->call);
    if (record->callDetails != nullptr) {
      grpc_call_details_destroy(record->callDetails);
      delete record->callDetails;
    }
    if (record->callCq != nullptr) {
      grpc_completion_queue_shutdown(record->callCq);
      grpc_completion_queue_destroy(record->callCq);
    }
    DestroyMetadataMap(record->metadataMap);
    // Removes just the pointer from the queue; the record itself is freed on the next line.
    queue->pop();
    delete record;
  }
}

size_t GrpcInfoManager::ClientCountForTesting() {
  TracedMutexLock hold(&clientMutex, __func__, "Client mutex", LogManager::kFlagGrpc);
  return clientMap->size();
}

int pipeWrite(int fd) {
  ssize_t rc;
  do {
    rc = write(fd, "1", 1);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) Log()->TraceGrpc("%s: pipe write failed due to %s", __func__, strerror(errno));
  return static_cast<int>(rc);
}

int pipeRead(int fd) {
  char scratch[4096];
  ssize_t rc;
  do {
    // One read may take several wake-ups at once: three pending bytes give 3 and leave the pipe
    // empty. 0 means that the write end is closed.
    rc = read(fd, scratch, sizeof scratch);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) Log()->TraceGrpc("%s: pipe read failed due to %s", __func__, strerror(errno));
  return static_cast<int>(rc);
}
