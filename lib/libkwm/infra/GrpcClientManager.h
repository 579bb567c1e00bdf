// The session of one outside gRPC client: the peer's identity, its socket, client id, user and
// local name, its Movi channels to the service daemons, the completion queue on which its
// internal calls complete, the tags of its calls in flight, and its handler thread with the
// thread's mutex, state and argument record.
//
// The gRPC client registry (GrpcInfoManager) creates one per registered peer and deletes it when
// the client ends, holding its client mutex. The daemon's gRPC server sets it up in this order:
// CreateCompletionQueue; per service daemon CreateMoviChannel and AddMoviChannel, with the
// channel's watch filed under GetPeerStr() as client key and the registry's peer string as
// client id; SetHandlerThreadId (storage from new); InitCallInfo. The proxy files and removes
// call tags, starts the handler thread (SetHandlerThreadStarted) and reads the rest.
//
// Threads and locks: tagMutex guards tagMap and the client id; the handler thread holds the
// handler mutex while it handles an event, and the destructor holds it from before the tags are
// freed until the queue is shut down. Lock order: the registry's client mutex, the handler
// mutex, tagMutex, then the connectivity watcher's mutex. channelMap and callInfo take no lock:
// they are set up before any call is proxied.
#pragma once

#include <grpc/grpc.h>
#include <grpc/support/time.h>
#include <pthread.h>

#include <atomic>
#include <map>
#include <string>

#include "libkwm/infra/GrpcCall.h"
#include "libkwm/infra/GrpcToMovi.h"

struct grpc_call_info_s;
class GrpcClientManager;

// Handler thread states.
enum {
  HANDLER_THREAD_EXITED = 0,
  HANDLER_THREAD_INIT = 1,
  HANDLER_THREAD_RUNNING = 2,
  HANDLER_THREAD_RESTART = 3,
};

// The argument of a client's handler thread; one per client, owned by its manager.
struct grpcMoviCallInfo {
  pthread_mutex_t* handlerMutex = nullptr;    // the manager's
  int* handlerState = nullptr;                // the manager's; written under handlerMutex
  grpc_completion_queue* clientCq = nullptr;  // set by the call start
  GrpcClientManager* clientMgr = nullptr;     // set by the call start
  gpr_timespec deadline{};                    // rewritten by the call start for every call
  std::string peer;                           // the registry's key of the client
};

class GrpcClientManager {
 public:
  // `protocol`, `address` and `port` as the registry split the peer string; `fd` is the
  // client's socket (not owned).
  GrpcClientManager(std::string protocol, std::string address, std::string port, int fd);
  // Withdraws the client id and channels from the connectivity watcher, cancels both sides of
  // every open call, shuts the queue down, joins the handler thread once when it was started,
  // drains the queue up to its shutdown, and only then frees every open tag (with both sides of
  // its call), the channels and the queue: nothing a started batch writes into goes before
  // that batch's completion was taken.
  ~GrpcClientManager();
  GrpcClientManager(const GrpcClientManager&) = delete;
  GrpcClientManager& operator=(const GrpcClientManager&) = delete;

  // Accessors; no lock.
  grpc_completion_queue* GetCompletionQueue() const { return completionQueue; }
  void SetClientTerminate() { clientTerminate.store(true); }
  bool IsClientTerminate() const { return clientTerminate.load(); }
  bool IsHandlerTerminate() const { return handlerTerminate.load(); }
  bool IsClientAuthenticated() const { return authenticated.load(); }
  pthread_t* GetHandlerThreadId() const { return handlerThreadId; }
  // Keeps `id` (storage from new); the manager frees it.
  void SetHandlerThreadId(pthread_t* id);
  // The call start tells that it started the handler thread into GetHandlerThreadId(): the
  // destructor joins that thread then, exactly once.
  void SetHandlerThreadStarted() { handlerThreadStarted = true; }
  int GetClientFd() const { return clientFd; }
  std::string GetLocalName();
  std::string GetPeerStr() const { return peerStr; }
  void SetLocalName(std::string name);
  // After a login: the user (sent as "user" with every call), the authenticated flag, and the
  // client id (an empty id is replaced by the peer string at the next GetClientId).
  void UpdateSessionAuthentication(std::string user, bool ok, std::string clientId);

  // The client's queue of internal calls, a next queue. 0 created (or there already), 1 failed
  // (gRPC takes only a NULL `reserved`).
  int CreateCompletionQueue(void* reserved);
  // An insecure channel to `target`, not filed; NULL when it cannot be made.
  grpc_channel* CreateMoviChannel(const char* target, const grpc_channel_args* args,
                                  void* reserved);
  // Files `channel` under `daemon`; the manager owns it. A daemon filed already is a caller
  // error and ends the process.
  void AddMoviChannel(std::string daemon, grpc_channel* channel);
  grpc_channel* GetMoviChannel(std::string daemon);

  // Files `tag` under a fresh id "request_<rand>" (drawn again while in use), stored in `id`.
  int AddCallTag(std::string& id, moviClientTag* tag);
  // Removes and frees the tag `id` with its GrpcCall and, unless `keepServerCall`, its
  // GrpcToMovi. 0 removed, 1 not found.
  int DelCallTag(std::string id, bool keepServerCall);
  // The handler thread's argument, made on first use with the handler mutex and state; NULL in
  // `out` when an allocation failed (nothing is left half made).
  void InitCallInfo(grpcMoviCallInfo** out);
  // The client id; while none was set it becomes the peer string, added to the watcher's id set
  // once. Valid while the manager lives and the id is unchanged.
  const char* GetClientId();
  // Whether the socket still belongs to the recorded peer. An IPv6 address is compared without
  // its brackets (plain or percent-encoded), and an IPv4-mapped socket address as IPv4.
  bool IsClientConnected();
  // Whether the login class of the local name grants the permission.
  bool IsClientAuthorized();
  // Puts "user" -> the user into the call record's metadata map (made on demand). 0 done, 1 for
  // a NULL record, an empty user or a failed allocation (traced, map unchanged).
  int AddUserToMetadata(grpc_call_info_s* info);

  // How many calls are in flight (tags filed).
  size_t OpenCallCount();

 private:
  // The teardown's two halves over the tag map: cancel every call, later free every tag.
  void CancelOpenCalls();
  void FreeOpenCalls(const std::string& id);

  std::atomic<bool> authenticated{false};
  std::atomic<bool> clientTerminate{false};   // set under the registry's client mutex
  std::atomic<bool> handlerTerminate{false};  // set under the handler mutex
  std::string clientId;                       // guarded by tagMutex
  std::string protocol;
  std::string address;
  std::string port;
  std::string peerStr;    // protocol ":" address ":" port
  std::string user;       // guarded by tagMutex
  std::string localName;  // guarded by tagMutex
  int clientFd;
  std::map<std::string, grpc_channel*>* channelMap;  // owns the channels
  std::map<std::string, moviClientTag*>* tagMap;     // guarded by tagMutex; owns the tags
  grpc_completion_queue* completionQueue = nullptr;  // owned
  pthread_t* handlerThreadId = nullptr;              // owned
  bool handlerThreadStarted = false;                 // set by the call start before the thread runs
  pthread_mutex_t* handlerMutex = nullptr;           // owned
  pthread_mutex_t tagMutex;
  int* handlerState = nullptr;           // owned; written under handlerMutex
  grpcMoviCallInfo* callInfo = nullptr;  // owned
};
