// The connectivity watcher: every Movi channel that a client session opens to a service daemon
// is filed here with the session that owns it, and when a channel falls into transient or fatal
// failure, that session is closed (a Thrift connection through the client manager, an outside
// gRPC client through the gRPC client registry).
//
// A process-wide singleton. The daemon creates it after grpc_init, runs Listen on a thread of
// its own, files a connTag for every channel it opens for a session (AddChannel), and at the end
// calls Terminate once every session has ended (every channel destroyed), then ResetInstance.
// The session teardowns withdraw their channels by client key (DeleteChannel(key)) before they
// destroy them.
//
// Threads: the watch thread (Listen, and DeleteChannel(tag) called from it), the connection
// threads (AddChannel, the teardown's DeleteChannel(key) and DeleteClientId), the daemon's
// thread (Terminate). connMutex guards the registry; callers may hold the client manager's
// monitor (or the gRPC registry's client mutex, or a client's handler mutex) when they come
// here, so it is taken after those, and nothing else is taken while it is held: the watcher
// releases it before it closes a session.
//
// Which tag is live: a watch can complete after its session withdrew its channels, and a newer
// session may have filed the same key meanwhile (an outside client reconnecting from the same
// address, a Thrift client from the same port). A tag counts only while the entry under its key
// maps its own channel to its own record; any other tag is freed without touching the registry
// or a session.
#pragma once

#include <grpc/grpc.h>
#include <pthread.h>

#include <map>
#include <set>
#include <string>

// The Thrift connection that owns a watched channel.
struct thriftConnInfo {
  grpc_connectivity_state lastState = GRPC_CHANNEL_IDLE;  // the last state seen
  pthread_t threadId{};  // the connection's thread, the key of its context
};

// The outside gRPC client that owns a watched channel.
struct grpcConnInfo {
  grpc_connectivity_state lastState = GRPC_CHANNEL_IDLE;  // the last state seen
  std::string clientId;  // the client's peer string as the gRPC client registry keys it
};

// Who owns a watched channel: exactly one of the two is set. Frees the one that is set.
struct connInfo {
  connInfo() = default;
  ~connInfo() {
    delete thriftInfo;
    delete grpcInfo;
  }
  connInfo(const connInfo&) = delete;
  connInfo& operator=(const connInfo&) = delete;

  thriftConnInfo* thriftInfo = nullptr;
  grpcConnInfo* grpcInfo = nullptr;
};

// One watched channel, built by the daemon with new. Owned by the watcher from a successful
// AddChannel on (a refused tag stays the caller's, who deletes it). Deleting it frees `info`.
struct connTag {
  // A tag for `channel` of the Thrift connection served by `thread`, or of the outside gRPC
  // client `clientId`, with the channel's current state as the record's lastState.
  static connTag* ForThriftConnection(const std::string& clientKey, grpc_channel* channel,
                                      const std::string& target, pthread_t thread);
  static connTag* ForGrpcClient(const std::string& clientKey, grpc_channel* channel,
                                const std::string& target, const std::string& clientId);

  connTag() = default;
  ~connTag() { delete info; }
  connTag(const connTag&) = delete;
  connTag& operator=(const connTag&) = delete;

  std::string clientKey;            // the owning session's peer string
  grpc_channel* channel = nullptr;  // the watched channel; the session owns it
  std::string target;               // the service daemon's address, for traces
  connInfo* info = nullptr;         // owned by the tag
};

class ConnectivityManager {
 public:
  // The watcher, created on first use (thread-safe). Needs grpc_init first.
  static ConnectivityManager* GetInstance();
  // Deletes the watcher: after Terminate, or before Listen ever ran (the watches that came back
  // are taken, and a queue with watches still armed is left to them).
  static void ResetInstance();

  // Creates the watch queue, so channels can be filed before Listen runs (their events wait on
  // the queue). gRPC takes no reserved argument: `reserved` is kept, and must be NULL.
  explicit ConnectivityManager(void* reserved);
  ~ConnectivityManager();
  ConnectivityManager(const ConnectivityManager&) = delete;
  ConnectivityManager& operator=(const ConnectivityManager&) = delete;

  // Files `tag` and arms a watch from its record's lastState; 0, and the watcher owns the tag.
  // A channel filed already: the new tag is freed at once, 0, and the first watch goes on.
  // 1 (the tag stays the caller's) when it cannot be filed: a tag without exactly one record or
  // without a channel, a failed allocation, or a watcher that is terminating or terminated.
  int AddChannel(connTag* tag);
  // Withdraws every channel of the session `clientKey`. Their watches come back to Listen when
  // the channels are destroyed, and their tags are freed there.
  void DeleteChannel(std::string clientKey);
  // True when `id` was in the set already (it is not added again), false when it was added.
  bool AddClientId(std::string id);
  void DeleteClientId(std::string id);
  // "GRPC_CHANNEL_IDLE" ... "GRPC_CHANNEL_FATAL_FAILURE" for 0 to 4, "" for anything else.
  static const char* GetChannelState(grpc_connectivity_state state);
  // Frees every record still filed and empties the registry. Takes no lock: only after the
  // watch thread ended, or from the destructor.
  void DestroyConnMap();
  bool isThreadRunning();

  // The watch loop: takes the watch events until the queue reports its shutdown. A channel in
  // failure (3 or 4) closes its session (DeleteChannel(tag)); any other change re-arms the
  // watch. Run by the daemon on a thread of its own, which Terminate joins: create that thread
  // joinable with pthread_create and do not join it yourself.
  void Listen();
  // Ends the watching of a failed channel's session, frees `tag`. The session is closed only
  // when the tag is live and the watcher is not terminating.
  void DeleteChannel(connTag* tag);
  // Closes the Thrift connection served by `thread`, but only while that connection's context
  // still has `clientKey` as its peer string and holds `channel`: a pool thread that has moved
  // on to a newer connection is left alone.
  void CloseThriftClient(pthread_t thread, const std::string& clientKey, grpc_channel* channel);
  // Stops the watcher: no watch is re-armed and no session closed from now on, the queue is shut
  // down, and Listen, which frees every tag that comes back, ends at the shutdown event; the
  // thread is joined. gRPC delivers that event only after every armed watch completed, so the
  // sessions must end (destroying their channels) for Terminate to return. 0 when stopped, 1
  // (traced) when Listen never ran.
  int Terminate();

 private:
  static ConnectivityManager* instance_;  // guarded by the creation lock of GetInstance

  typedef std::map<grpc_channel*, connInfo*> ChannelInfoMap;

  class ConnLock;  // scoped hold of connMutex

  // What the watch loop does with a tag whose watch completed.
  enum class Verdict { kRearmed, kDrop, kFreed };

  // Requires connMutex held. Whether `tag`'s key maps its channel to its own record.
  bool IsLiveLocked(const connTag* tag) const;
  // Requires connMutex held. Removes `tag`'s own entry (and its key once it has no channel).
  void UnfileLocked(const connTag* tag);
  // Requires connMutex held. Removes every channel of `clientKey`; false when it had none.
  bool WithdrawLocked(const std::string& clientKey);
  // Requires connMutex held. Arms a watch on `tag`'s channel from `state`.
  void ArmLocked(connTag* tag, grpc_connectivity_state state);
  // Decides on (and, when it is re-armed, re-arms) a tag whose watch completed.
  Verdict OnWatchCompleted(connTag* tag);
  // The destructor's end of a queue that Terminate did not shut down.
  void ShutdownQueueLeftOver();
  // Marks the outside gRPC client `clientId` for termination.
  void TerminateGrpcClient(const std::string& clientId);

  grpc_completion_queue* watchQueue;  // guarded by connMutex; owned; every watch completes here
  [[maybe_unused]] void* reserved;    // the constructor's argument; gRPC takes only NULL
  // Client key -> (channel -> its record); guarded by connMutex. Owns the inner maps; the
  // records belong to their tags.
  std::map<std::string, ChannelInfoMap*>* connMap;
  std::set<std::string>* clientIds;  // guarded by connMutex
  pthread_t listenThreadId;          // guarded by connMutex; valid while listenThreadRecorded
  bool listenThreadRecorded;         // guarded by connMutex; pthread_t has no null value
  pthread_mutex_t* connMutex;
  bool threadRunning;  // guarded by connMutex; from the start of Listen until Terminate
  bool terminate;      // the watch thread's own: the queue reported its shutdown
  bool stopping;       // guarded by connMutex; Terminate has begun: nothing is re-armed or closed
};
