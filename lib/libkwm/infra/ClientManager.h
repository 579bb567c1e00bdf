// The Thrift server's event handler and the process-wide keeper of every Thrift client's
// session (ClientContext).
//
// The Thrift server calls createContext, processContext and deleteContext on the connection's
// own pool thread, and the daemon's handlers run every call of that connection on the same
// thread. Each context is filed under its connection thread, so every operation below acts on
// the calling thread's context ("the calling context") without a handle being passed. Without
// a calling context an operation changes nothing and returns a neutral value (NULL, 0, false,
// an empty string), or 1 where it returns a status.
//
// A singleton: GetInstance creates it on first use. The daemon installs it as its server's
// event handler and owns it; the server must never free it (install it through a shared
// pointer with a no-op deleter). ResetInstance forgets the instance without destroying it.
//
// Threads: the connection pool threads (events, accessors), the connectivity watcher and the
// daemon's notification thread (CloseClientSession, Notify*), the configuration manager
// (ResetInstance). Every lock of the class is the monitor, a recursive lock: the thread that
// holds it may take it again. Lock order: monitor, then a context's streamMutex, then its
// tagMutex, then the registry lock; monitor before the connectivity watcher's mutex.
#pragma once

#include <grpc/grpc.h>
#include <pthread.h>
#include <stdint.h>
#include <thrift/protocol/TProtocol.h>
#include <thrift/server/TServer.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TTransport.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "libkwm/infra/ClientContext.h"
#include "libkwm/infra/ThriftStream.h"

class ClientManager : public apache::thrift::server::TServerEventHandler {
 public:
  // The daemon's callbacks that close a client's service-daemon sessions at its teardown.
  typedef void (*TamdGatewayHandler)(uint32_t gateway);
  typedef void (*VosdCloseSession)(void* session);

  // Frees nothing of its own: contexts belong to their connections.
  ~ClientManager() override;

  // The instance, created on first use with null callbacks, full pools and an empty context
  // map. Thread-safe.
  static ClientManager* GetInstance();
  // Forgets the instance (it is not destroyed: its owner, the daemon, does that). The next
  // GetInstance creates a new one with a new empty context map and full pools. Called only
  // after the previous Thrift server stopped and every connection of it ended.
  static void ResetInstance();

  // The context of the thread that `tid` points to, or of the calling thread when `tid` is
  // NULL; NULL when that thread has none. With `lock` false the caller holds the monitor.
  ClientContext* GetContext(pthread_t* tid, bool lock);

  // Connection events, called by the Thrift server on the connection's pool thread.
  // createContext files a fresh context for the calling thread (a leftover context of an
  // earlier connection on this thread is discarded first) and always returns NULL: contexts
  // are found by thread, not through the server's per-connection pointer.
  void* createContext(std::shared_ptr<apache::thrift::protocol::TProtocol> input,
                      std::shared_ptr<apache::thrift::protocol::TProtocol> output) override;
  // Releases the calling thread's context and everything it holds, then forgets it.
  void deleteContext(void* serverContext,
                     std::shared_ptr<apache::thrift::protocol::TProtocol> input,
                     std::shared_ptr<apache::thrift::protocol::TProtocol> output) override;
  // Traces the start of a call; nothing else.
  void processContext(void* serverContext,
                      std::shared_ptr<apache::thrift::transport::TTransport> transport) override;

  // Ends the connection of `ctx` from any thread: a socket underneath its transports is shut
  // down, so the connection's pool thread sees the end, leaves its serving loop and releases
  // the transports and the context itself (deleteContext). Other transports are closed.
  // Failures are traced; the output side is ended even when the input side failed. Frees
  // nothing and takes no lock: the caller holds the monitor while `ctx` is in use.
  void CloseClientSession(ClientContext* ctx);
  // The same for the context of the connection thread that `tid` points to, if it has one,
  // under the monitor. Used by the connectivity watcher when a client's channel fails.
  void CloseClientSession(pthread_t* tid);
  // The same, but only while that context still has `peerStr` as its peer string and holds
  // `channel`: the connectivity watcher's check that the pool thread has not moved on to a newer
  // connection since the channel failed.
  void CloseClientSession(pthread_t* tid, const std::string& peerStr, grpc_channel* channel);
  // The daemon's vosd (tamd) session broke: emits the service-daemon disconnect event and
  // ends every connection whose context holds a vosd session (a tamd gateway).
  void NotifyVosdSessionDown();
  void NotifyTamdSessionDown();

  // Plain accessors of the calling context.
  std::string GetPeerStr();
  // The client id; while it is empty it becomes a copy of the peer string. The characters
  // stay valid while the context lives and the id is unchanged. NULL without a context.
  const char* GetClientId();
  bool SessionAuthenticated();
  // Keeps `id` (allocated by the daemon with new); the teardown frees it with delete.
  void SetStreamThreadId(pthread_t* id);
  pthread_t* GetStreamThreadId();
  std::shared_ptr<apache::thrift::transport::TMemoryBuffer> GetStreamBuffer();
  std::shared_ptr<apache::thrift::protocol::TProtocol> GetStreamProtocol();
  grpc_completion_queue* GetStreamCompletionQueue();
  // Creates the client's unary queue, a pluck queue (GrpcCall plucks it). An earlier queue of
  // the context is shut down, drained and destroyed first. `reserved` must be NULL. Returns 0
  // when the queue was created, 1 when not or without a context.
  int CreateCompletionQueue(void* reserved);
  // The client's unary queue, NULL until CreateCompletionQueue created it.
  grpc_completion_queue* GetCompletionQueue();
  // The client's channel filed under the service daemon name (or target) `daemon`, or NULL.
  // The context owns it; the caller must not destroy it.
  grpc_channel* GetMoviChannel(std::string daemon);
  void* GetVosdSession();
  unsigned int GetTamdGateway();
  std::string GetNetConfDB();
  void SetNetConfDB(std::string name);
  void SetNetConfSession(void* session);
  void* GetNetConfSession();
  // Takes the monitor and releases it; nothing else.
  void NetConfSessionDown();

  // Channels.
  // An insecure channel to `target` ("host:port"); needs no context and files nothing. The
  // caller owns the result (or hands it to AddMoviChannel). NULL when it cannot be created
  // (a NULL target or a non-NULL `reserved`).
  grpc_channel* CreateMoviChannel(const char* target, const grpc_channel_args* args,
                                  void* reserved);
  // Files `channel` under `daemon` in the calling context, which then owns it and destroys it
  // at the teardown. When `daemon` is filed already, or without a context, nothing is filed
  // and the channel stays the caller's: GetMoviChannel(daemon) == channel tells which.
  void AddMoviChannel(std::string daemon, grpc_channel* channel);

  // Login record, authorization and user metadata.
  // After a login: sets the calling context's authenticated flag, its user (the given name
  // when `ok`, else none: a failed login claims nobody) and client id (even an empty id,
  // which GetClientId then replaces by the peer string).
  void UpdateSessionAuthentication(std::string& user, bool ok, std::string clientId);
  // Whether the calling context is logged in and its user's login class grants the rights.
  // The monitor is held only to copy the user, never while the check waits for its lock.
  bool SessionAuthorized();
  // Adds "user" -> the calling context's user to the metadata map of a call. Returns 0, or 1
  // (traced, map unchanged) without a context, for a NULL map, a session that is not logged
  // in, or a map that already holds "user".
  int AddUserToMetadata(std::map<std::string, std::string>* metadata);

  // The daemon's callbacks, registered once before any client holds a gateway or a vosd
  // session (`handler` is a TamdGatewayHandler or a VosdCloseSession). The teardown calls them.
  void RegisterTamdGatewayHandler(void* handler);
  void RegisterVosdCloseSession(void* handler);

  // Service-daemon sessions of the calling context. SetVosdSession emits the connect event
  // even without a context; SetTamdGateway only with one.
  void SetVosdSession(void* session, int id);
  void SetTamdGateway(unsigned int gateway);
  // The vosd session of the first context in map order that holds one, or NULL.
  void* GetValidVosdSession();

  // The vosd client-id pool (38 to 42, taken from and returned to the back). Acquire gives -1
  // when it is empty. Release takes back only a pool id that is not free already; always 0.
  int AcquireVosdClientId();
  int ReleaseVosdClientId(int id);
  // The ephemeral database-name pool ("app_1" first). Acquire records the name in the calling
  // context and returns it; "" when the pool is empty or without a context (the pool is then
  // unchanged). Release returns the calling context's name, if it holds one, and clears it.
  std::string AcquireNetConfDBName();
  void ReleaseNetConfDBName();

  // Ephemeral configuration session of the calling context: the instance and whether it is
  // deleted on disconnect (commit-check and no-pre-config are cleared).
  void ConfigureEphSession(std::string instance, bool deleteOnDisconnect);
  // `out` := the open-configuration text of the configured instance; untouched when none is.
  void GetEphSessionTag(std::string& out);

  // Stream support. The connection thread calls these, except DelStreamTag and
  // IsStreamThreadTerminate, which the stream thread calls with its context pointer already set
  // (they then take no monitor).
  // Makes sure the calling context has its stream record, mutexes, state (STREAM_THREAD_INIT)
  // and tag map, and stores the record in *out; NULL without a context or when an allocation
  // fails (nothing half-built is left). A second call returns the same record untouched.
  void InitStreamCallInfo(thriftStreamCallInfo** out);
  // Creates the client's stream queue (a next queue, read by the stream thread). An existing
  // queue is kept (0, traced): the running thread waits on it. `reserved` must be NULL.
  // Returns 0 when the context has its queue, 1 when not or without a context.
  int CreateStreamCompletionQueue(void* reserved);
  // Creates the client's stream buffer (4096 bytes) and the binary protocol over it (no
  // limits, strict write), replacing earlier ones; empty without a context.
  std::shared_ptr<apache::thrift::protocol::TProtocol> CreateStreamProtocol();
  // The client's publisher ("orvex-thrift-stream-msg-publisher-" + client id), created and
  // connected on first use; NULL when it cannot connect (the next call tries anew) or without
  // a context.
  MoviEventsPublisher* GetMoviEventPublisher();
  // Files `tag` under a fresh "request_<n>" id, returned in `id`. 0 filed; 1 without a context
  // or before InitStreamCallInfo.
  int AddStreamTag(std::string& id, thrift_stream_tag_s* tag);
  // Removes the tag filed under `id` and frees it (writer, call, topic, the tag). *ctx NULL: the
  // context of *tid is looked up and stored there. 1 without a context or tag mutex (nothing
  // freed); 0 otherwise, filed or not.
  int DelStreamTag(ClientContext** ctx, std::string id, pthread_t* tid);
  // The terminate flag of *ctx (read without a lock); *ctx NULL: looked up for *tid and stored,
  // true when there is none.
  bool IsStreamThreadTerminate(ClientContext** ctx, pthread_t* tid);

 private:
  ClientManager();

  class MonitorGuard;  // scoped hold of mutex_

  // Requires the monitor held. Files a new context for the connection of `input` and
  // `output` under `thread`, which has none.
  void FileNewContextLocked(
      pthread_t thread, const std::shared_ptr<apache::thrift::protocol::TProtocol>& input,
      const std::shared_ptr<apache::thrift::protocol::TProtocol>& output,
      const std::string& origin);
  // The session teardown in its fixed order; requires the monitor held. The step functions
  // below are called in this order by TearDownContextLocked.
  void TearDownContextLocked(const char* who, pthread_t thread, ClientContext* ctx);
  // Takes the stream mutex (held until StopStreamThreadLocked), cancels every stream call
  // under the tag mutex; the tags stay.
  void CancelStreamCallsLocked(ClientContext* ctx);
  // Destroys the client's channels and frees the channel map.
  void DestroyChannelsLocked(const char* who, ClientContext* ctx);
  // Tells the publisher, sets the terminate flag and shuts the stream queue down; releases the
  // stream mutex; joins a started stream thread, drains the queue and destroys it.
  void StopStreamThreadLocked(ClientContext* ctx);
  // Frees every stream tag (its call has no batch in flight any more) and the tag map.
  void FreeStreamTagsLocked(ClientContext* ctx);
  void ReleaseStreamProtocol(ClientContext* ctx);
  // Frees the stream mutexes, the state, the stream record and the thread id storage.
  void FreeStreamRecord(ClientContext* ctx);
  void DestroyUnaryQueueLocked(ClientContext* ctx);
  void DeletePublisher(ClientContext* ctx);
  // Requires the monitor held. The teardown's connectivity steps: the watcher forgets the
  // context's channels before they are destroyed, and its client id after the unary queue.
  static void WithdrawWatchedChannels(const ClientContext* ctx);
  static void ForgetWatchedClientId(const ClientContext* ctx);

  // Requires the monitor held. Ends every connection whose context `holds` says so.
  template <typename Holds>
  void CloseSessionsLocked(Holds holds);
  // The calling context, looked up under the monitor (held only for the lookup).
  ClientContext* CallingContext() { return GetContext(nullptr, true); }
  // Requires the monitor held. The teardown's release of the service-daemon sessions and
  // pool entries of `ctx`: its database name, its tamd gateway and its vosd session with its
  // id, through the daemon's callbacks.
  void ReleaseSessionsLocked(const char* who, ClientContext* ctx);
  // Requires the monitor held. Returns the database name `ctx` holds to the pool.
  static void ReturnDBNameLocked(ClientContext* ctx);

  // Set once by the daemon, before any context holds a gateway or a vosd session; called by
  // the session teardown with the context's gateway handle or vosd session.
  TamdGatewayHandler tamd_gateway_handler_ = nullptr;  // written under mutex_
  VosdCloseSession vosd_close_session_ = nullptr;      // written under mutex_

  static ClientManager* instance_;  // guarded by mutex_
  static pthread_mutex_t mutex_;    // the monitor: recursive, built at load time
  // Connection thread -> its context; guarded by mutex_. Created with the instance.
  static std::map<pthread_t, ClientContext*>* g_client_context_map_;
  static std::vector<std::string> kwm_ephe_db_map_;   // free ephemeral database names; mutex_
  static std::vector<int32_t> g_client_vosd_id_map_;  // free vosd client ids; mutex_
};
