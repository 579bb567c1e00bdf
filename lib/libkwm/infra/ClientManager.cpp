#include "libkwm/infra/ClientManager.h"

#include <errno.h>
#include <grpc/grpc_security.h>
#include <grpc/support/time.h>
#include <string.h>
#include <sys/socket.h>
#include <thrift/transport/TSocket.h>
#include <thrift/transport/TTransportException.h>

#include <algorithm>
#include <new>
#include <utility>

#include "libkwm/infra/ConnectivityManager.h"
#include "libkwm/infra/LogManager.h"
#include "libkwm/infra/NetConfSessionManager.h"
#include "libkwm/infra/ServiceUtility.h"
#include "libkwm/infra/ThriftSocket.h"
#include "libkwm/infra/TracedMutexLock.h"
#include "platform/Assert.h"
#include "platform/SystemLog.h"

using apache::thrift::protocol::TProtocol;
using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TSocket;
using apache::thrift::transport::TTransport;
using apache::thrift::transport::TTransportException;

ClientManager* ClientManager::instance_ = nullptr;
pthread_mutex_t ClientManager::mutex_ = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
std::map<pthread_t, ClientContext*>* ClientManager::g_client_context_map_ = nullptr;
std::vector<std::string> ClientManager::kwm_ephe_db_map_;
std::vector<int32_t> ClientManager::g_client_vosd_id_map_;

namespace {

constexpr int kInfoPriority = 6;
constexpr uint32_t kMaxSkipDepth = 100;
const char* const kWrongContext = "Something wrong, its wrong context...";

LogManager* Log() { return LogManager::GetInstance(); }

const std::vector<int32_t> kVosdIds = {38, 39, 40, 41, 42};
const std::vector<std::string> kDBNames = {"app_8", "app_7", "app_6", "app_5",
                                           "app_4", "app_3", "app_2", "app_1"};

void ResetPools(std::vector<int32_t>* vosdIds, std::vector<std::string>* dbNames) {
  *vosdIds = kVosdIds;
  *dbNames = kDBNames;
}

// Whether `value` belongs to a pool whose full contents are `all` and is not free in `pool`:
// only such a value may go back, so that no entry is ever free twice.
template <typename T>
bool Returnable(const T& value, const std::vector<T>& all, const std::vector<T>& pool) {
  return std::find(all.begin(), all.end(), value) != all.end() &&
         std::find(pool.begin(), pool.end(), value) == pool.end();
}

std::string OriginOf(const std::shared_ptr<TProtocol>& protocol) {
  if (!protocol || !protocol->getTransport()) return "Unknown";
  return protocol->getTransport()->getOrigin();
}

void EmitServiceDaemonDisconnect(const char* daemon) {
  logging_event(kInfoPriority, "KWM_SERVICE_DAEMON_DISCONNECT", nullptr,
                "KWM_SERVICE_DAEMON_DISCONNECT: %s Service daemon disconnect", daemon);
}

// Ends one side of a connection from a thread that does not serve it. A socket is shut down
// rather than closed: the serving thread's read then ends at once, and the descriptor stays
// open (so it cannot be reused by a new connection) until the serving thread closes its own
// transports. Returns an error text, empty on success.
std::string EndTransport(const std::shared_ptr<TTransport>& transport) {
  if (!transport) return "";
  if (TSocket* socket = SocketUnder(transport)) {
    THRIFT_SOCKET fd = socket->getSocketFD();
    // ENOTCONN: the connection is over already, which is what was asked for.
    if (fd != THRIFT_INVALID_SOCKET && ::shutdown(fd, SHUT_RDWR) != 0 && errno != ENOTCONN) {
      return strerror(errno);
    }
    return "";
  }
  try {
    transport->close();
  } catch (const TTransportException& e) {
    return e.what();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

void EndProtocolTransport(const char* who, const std::shared_ptr<TProtocol>& protocol,
                          const char* failure) {
  if (!protocol) return;
  std::string error = EndTransport(protocol->getTransport());
  if (!error.empty()) Log()->TraceThrift("%s:%s%s", who, failure, error.c_str());
}

// Shuts a pluck queue down, takes the events left on it up to the shutdown event, and
// destroys it.
void ShutdownAndDestroyQueue(grpc_completion_queue* queue) {
  grpc_completion_queue_shutdown(queue);
  for (;;) {
    grpc_event event =
        grpc_completion_queue_pluck(queue, nullptr, gpr_inf_future(GPR_CLOCK_REALTIME), nullptr);
    if (event.type == GRPC_QUEUE_SHUTDOWN) break;
  }
  grpc_completion_queue_destroy(queue);
}

}  // namespace

// A scoped hold of the monitor. The monitor is recursive: its owner may take it again, and
// each take is matched by one release.
class ClientManager::MonitorGuard {
 public:
  explicit MonitorGuard(const char* who)
      : lock_(&ClientManager::mutex_, who, "Client manager monitor", LogManager::kFlagThrift) {}

 private:
  TracedMutexLock lock_;
};

ClientManager::ClientManager() = default;
ClientManager::~ClientManager() = default;

ClientManager* ClientManager::GetInstance() {
  MonitorGuard guard(__func__);
  if (instance_ != nullptr) return instance_;

  instance_ = new ClientManager();
  ResetPools(&g_client_vosd_id_map_, &kwm_ephe_db_map_);

  auto* fresh = new (std::nothrow) std::map<pthread_t, ClientContext*>();
  if (fresh == nullptr) {
    Log()->TraceThrift("%s: Memory allocation for client context map failed", __func__);
    KWM_ASSERT(fresh != nullptr);
  }
  // Every connection of the previous server has ended by now, so the previous map is normally
  // empty; contexts left in it could never be found again, and are only reported.
  if (g_client_context_map_ != nullptr) {
    if (!g_client_context_map_->empty()) {
      Log()->TraceThrift("%s: %zu client contexts of the previous server abandoned", __func__,
                         g_client_context_map_->size());
    }
    delete g_client_context_map_;
  }
  g_client_context_map_ = fresh;
  return instance_;
}

void ClientManager::ResetInstance() {
  MonitorGuard guard(__func__);
  instance_ = nullptr;
}

ClientContext* ClientManager::GetContext(pthread_t* tid, bool lock) {
  if (lock) {
    MonitorGuard guard(__func__);
    return GetContext(tid, false);
  }
  if (g_client_context_map_ == nullptr) return nullptr;
  auto found = g_client_context_map_->find(tid != nullptr ? *tid : pthread_self());
  return found == g_client_context_map_->end() ? nullptr : found->second;
}

void* ClientManager::createContext(std::shared_ptr<TProtocol> input,
                                   std::shared_ptr<TProtocol> output) {
  pthread_t self = pthread_self();
  // A socket's origin may take a reverse name lookup: done before the monitor is taken, so
  // that a slow resolver holds up only this connection.
  std::string origin = OriginOf(input);
  MonitorGuard guard(__func__);

  Log()->TraceThrift("%s:%s Host: %s", __func__, "Thrift client session created", origin.c_str());
  logging_event(kInfoPriority, "KWM_APPLICATION_CONNECT", nullptr,
                "KWM_APPLICATION_CONNECT: Thrift Application connected Host: %s", origin.c_str());

  // A context left on this pool thread belongs to an earlier connection that was not torn
  // down. Keeping it would hand that client's user, login, channels and sessions to the new
  // client, so it is released and the new connection starts afresh.
  if (ClientContext* stale = GetContext(&self, false)) {
    Log()->TraceThrift("%s:%s", __func__, kWrongContext);
    Log()->TraceThrift("%s:%s Host: %s", __func__, "Discarding stale client context",
                       stale->peerStr.c_str());
    TearDownContextLocked(__func__, self, stale);
  }
  FileNewContextLocked(self, input, output, origin);
  return nullptr;
}

void ClientManager::FileNewContextLocked(pthread_t thread, const std::shared_ptr<TProtocol>& input,
                                         const std::shared_ptr<TProtocol>& output,
                                         const std::string& origin) {
  auto* ctx = new ClientContext();
  ctx->inputProtocol = input;
  ctx->outputProtocol = output;
  (*g_client_context_map_)[thread] = ctx;
  if (input) input->setRecurisionLimit(kMaxSkipDepth);
  if (output) output->setRecurisionLimit(kMaxSkipDepth);
  ctx->deleteOnDisconnect = true;
  ctx->commitCheck = true;
  ctx->noPreConfig = true;
  ctx->peerStr = origin;
}

void ClientManager::deleteContext(void* serverContext, std::shared_ptr<TProtocol> input,
                                  std::shared_ptr<TProtocol> output) {
  (void)serverContext;
  (void)output;
  std::string origin = OriginOf(input);
  Log()->TraceThrift("%s:%s Host: %s", __func__, "Thrift client session got closed",
                     origin.c_str());
  MonitorGuard guard(__func__);
  pthread_t self = pthread_self();
  ClientContext* ctx = GetContext(&self, false);
  logging_event(kInfoPriority, "KWM_APPLICATION_DISCONNECT", nullptr,
                "KWM_APPLICATION_DISCONNECT: Thrift Application disconnected Host: %s",
                origin.c_str());
  if (ctx == nullptr) {
    Log()->TraceThrift("%s:%s", __func__, kWrongContext);
    return;
  }
  TearDownContextLocked(__func__, self, ctx);
}

void ClientManager::ReleaseSessionsLocked(const char* who, ClientContext* ctx) {
  if (ctx->netConfSession != nullptr) {
    Log()->TraceThrift("%s:%s %d", who, "Closing NETCONF session",
                       static_cast<int>(reinterpret_cast<intptr_t>(ctx->netConfSession)));
    NetConfSessionManager::GetInstance()->ReleaseNetConfCfgSession(
        static_cast<orvex::xs_session_s*>(ctx->netConfSession));
    ctx->netConfSession = nullptr;
  }
  // Also a name held without a session: it would be lost otherwise.
  if (!ctx->netConfDB.empty()) ReturnDBNameLocked(ctx);
  if (ctx->tamdGateway != 0) {
    Log()->TraceThrift("%s:%s %d", who, "UnRegister TAMD GatewayHandler",
                       static_cast<int>(ctx->tamdGateway));
    if (tamd_gateway_handler_ != nullptr) tamd_gateway_handler_(ctx->tamdGateway);
    ctx->tamdGateway = 0;
  }
  if (ctx->vosdSession != nullptr) {
    Log()->TraceThrift("%s:%s %d", who, "Closing VOSD Session",
                       static_cast<int>(reinterpret_cast<intptr_t>(ctx->vosdSession)));
    if (vosd_close_session_ != nullptr) vosd_close_session_(ctx->vosdSession);
    ctx->vosdSession = nullptr;
    ReleaseVosdClientId(ctx->vosdClientId);
    ctx->vosdClientId = -1;
  }
}

// Releases everything the session gathered, in a fixed order. The stream mutex is held from
// the cancelling of the stream calls until the stream queue is shut down, so the stream thread
// works on no event meanwhile; the thread is then joined, and the tags are freed only once the
// queue has delivered every completion of their calls.
void ClientManager::TearDownContextLocked(const char* who, pthread_t thread, ClientContext* ctx) {
  ReleaseSessionsLocked(who, ctx);
  CancelStreamCallsLocked(ctx);
  WithdrawWatchedChannels(ctx);
  DestroyChannelsLocked(who, ctx);
  StopStreamThreadLocked(ctx);
  FreeStreamTagsLocked(ctx);
  ReleaseStreamProtocol(ctx);
  FreeStreamRecord(ctx);
  DestroyUnaryQueueLocked(ctx);
  ForgetWatchedClientId(ctx);
  DeletePublisher(ctx);
  g_client_context_map_->erase(thread);
  delete ctx;
}

// Before the channels are destroyed (which completes their watches): a watch that comes back
// then finds them withdrawn and closes nothing, not even the next connection on this thread.
void ClientManager::WithdrawWatchedChannels(const ClientContext* ctx) {
  ConnectivityManager::GetInstance()->DeleteChannel(ctx->peerStr);
}

void ClientManager::ForgetWatchedClientId(const ClientContext* ctx) {
  ConnectivityManager::GetInstance()->DeleteClientId(ctx->clientId);
}

void ClientManager::DestroyChannelsLocked(const char* who, ClientContext* ctx) {
  if (ctx->channelMap == nullptr) return;
  Log()->TraceThrift("%s: Cleaning out the channel map for client %s", who,
                     ctx->clientId.c_str());
  for (auto& entry : *ctx->channelMap) grpc_channel_destroy(entry.second);
  delete ctx->channelMap;
  ctx->channelMap = nullptr;
}

void ClientManager::DestroyUnaryQueueLocked(ClientContext* ctx) {
  if (ctx->completionQueue == nullptr) return;
  ShutdownAndDestroyQueue(ctx->completionQueue);
  ctx->completionQueue = nullptr;
}

void ClientManager::processContext(void* serverContext, std::shared_ptr<TTransport> transport) {
  (void)serverContext;
  (void)transport;
  Log()->TraceThrift("%s:%s", __func__, "Thrift client session Process started");
}

void ClientManager::CloseClientSession(ClientContext* ctx) {
  if (ctx == nullptr) return;
  EndProtocolTransport(__func__, ctx->inputProtocol, "Client input close failed: ");
  EndProtocolTransport(__func__, ctx->outputProtocol, "Client output close failed: ");
}

void ClientManager::CloseClientSession(pthread_t* tid) {
  MonitorGuard guard(__func__);
  if (ClientContext* ctx = GetContext(tid, false)) CloseClientSession(ctx);
}

void ClientManager::CloseClientSession(pthread_t* tid, const std::string& peerStr,
                                       grpc_channel* channel) {
  MonitorGuard guard(__func__);
  ClientContext* ctx = GetContext(tid, false);
  if (ctx != nullptr && ctx->peerStr == peerStr && ctx->channelMap != nullptr) {
    for (const auto& entry : *ctx->channelMap) {
      if (entry.second == channel) {
        CloseClientSession(ctx);
        return;
      }
    }
  }
  Log()->TraceThrift("%s: Session of client %s has ended already: nothing to close", __func__,
                     peerStr.c_str());
}

template <typename Holds>
void ClientManager::CloseSessionsLocked(Holds holds) {
  for (auto& entry : *g_client_context_map_) {
    if (holds(*entry.second)) CloseClientSession(entry.second);
  }
}

void ClientManager::NotifyVosdSessionDown() {
  MonitorGuard guard(__func__);
  Log()->TraceTimeouts("%s:%s", __func__, "VOSD Session broken...");
  EmitServiceDaemonDisconnect("VOSD");
  CloseSessionsLocked([](const ClientContext& ctx) { return ctx.vosdSession != nullptr; });
}

void ClientManager::NotifyTamdSessionDown() {
  MonitorGuard guard(__func__);
  Log()->TraceTimeouts("%s:%s", __func__, "TAMD Session broken...");
  EmitServiceDaemonDisconnect("TAMD");
  CloseSessionsLocked([](const ClientContext& ctx) { return ctx.tamdGateway != 0; });
}

std::string ClientManager::GetPeerStr() {
  ClientContext* ctx = CallingContext();
  return ctx != nullptr ? ctx->peerStr : std::string();
}

const char* ClientManager::GetClientId() {
  ClientContext* ctx = CallingContext();
  if (ctx == nullptr) return nullptr;
  if (ctx->clientId.empty()) ctx->clientId = ctx->peerStr;
  return ctx->clientId.c_str();
}

bool ClientManager::SessionAuthenticated() {
  ClientContext* ctx = CallingContext();
  return ctx != nullptr && ctx->authenticated;
}

void ClientManager::SetStreamThreadId(pthread_t* id) {
  if (ClientContext* ctx = CallingContext()) ctx->streamThreadId = id;
}

pthread_t* ClientManager::GetStreamThreadId() {
  ClientContext* ctx = CallingContext();
  return ctx != nullptr ? ctx->streamThreadId : nullptr;
}

std::shared_ptr<TMemoryBuffer> ClientManager::GetStreamBuffer() {
  ClientContext* ctx = CallingContext();
  return ctx != nullptr ? ctx->streamBuffer : nullptr;
}

std::shared_ptr<TProtocol> ClientManager::GetStreamProtocol() {
  ClientContext* ctx = CallingContext();
  return ctx != nullptr ? ctx->streamProtocol : nullptr;
}

grpc_completion_queue* ClientManager::GetStreamCompletionQueue() {
  ClientContext* ctx = CallingContext();
  return ctx != nullptr ? ctx->streamCompletionQueue : nullptr;
}

int ClientManager::CreateCompletionQueue(void* reserved) {
  ClientContext* ctx = CallingContext();
  if (ctx == nullptr) return 1;
  // gRPC aborts the process on a non-NULL reserved argument, so it is refused here.
  grpc_completion_queue* queue =
      reserved == nullptr ? grpc_completion_queue_create_for_pluck(nullptr) : nullptr;
  // The unary calls of this context run to their end on this thread, so an earlier queue has
  // nothing pending and can go rather than leak.
  if (ctx->completionQueue != nullptr) ShutdownAndDestroyQueue(ctx->completionQueue);
  ctx->completionQueue = queue;
  if (queue == nullptr) {
    Log()->TraceGrpc("%s:%s", __func__, "GRPC Completion queue creation Failed");
    return 1;
  }
  Log()->TraceGrpc("%s:%s", __func__, "GRPC Completion queue created Successfully");
  return 0;
}

grpc_completion_queue* ClientManager::GetCompletionQueue() {
  ClientContext* ctx = CallingContext();
  return ctx != nullptr ? ctx->completionQueue : nullptr;
}

grpc_channel* ClientManager::GetMoviChannel(std::string daemon) {
  ClientContext* ctx = CallingContext();
  if (ctx == nullptr || ctx->channelMap == nullptr) return nullptr;
  auto found = ctx->channelMap->find(daemon);
  return found == ctx->channelMap->end() ? nullptr : found->second;
}

void* ClientManager::GetVosdSession() {
  ClientContext* ctx = CallingContext();
  return ctx != nullptr ? ctx->vosdSession : nullptr;
}

unsigned int ClientManager::GetTamdGateway() {
  ClientContext* ctx = CallingContext();
  return ctx != nullptr ? ctx->tamdGateway : 0;
}

std::string ClientManager::GetNetConfDB() {
  ClientContext* ctx = CallingContext();
  return ctx != nullptr ? ctx->netConfDB : std::string();
}

void ClientManager::SetNetConfDB(std::string name) {
  if (ClientContext* ctx = CallingContext()) ctx->netConfDB = std::move(name);
}

void ClientManager::SetNetConfSession(void* session) {
  if (ClientContext* ctx = CallingContext()) ctx->netConfSession = session;
}

void* ClientManager::GetNetConfSession() {
  ClientContext* ctx = CallingContext();
  return ctx != nullptr ? ctx->netConfSession : nullptr;
}

void ClientManager::NetConfSessionDown() { MonitorGuard guard(__func__); }

grpc_channel* ClientManager::CreateMoviChannel(const char* target, const grpc_channel_args* args,
                                               void* reserved) {
  grpc_channel* channel = nullptr;
  // gRPC's channel creation has no reserved argument any more, and a NULL target would crash
  // it; both are refused as failures.
  if (target != nullptr && reserved == nullptr) {
    grpc_channel_credentials* credentials = grpc_insecure_credentials_create();
    channel = grpc_channel_create(target, credentials, args);
    grpc_channel_credentials_release(credentials);
  }
  const char* shown = target != nullptr ? target : "";
  if (channel == nullptr) {
    Log()->TraceThrift("%s: GRPC Channel creation to %s failed", __func__, shown);
  } else {
    Log()->TraceThrift("%s: GRPC Channel to %s created successfully", __func__, shown);
  }
  return channel;
}

void ClientManager::AddMoviChannel(std::string daemon, grpc_channel* channel) {
  ClientContext* ctx = CallingContext();
  // A NULL channel is not filed: the teardown destroys every filed channel.
  if (ctx == nullptr || ctx->channelMap == nullptr || channel == nullptr) return;
  ctx->channelMap->emplace(std::move(daemon), channel);
}

void ClientManager::UpdateSessionAuthentication(std::string& user, bool ok, std::string clientId) {
  ClientContext* ctx = CallingContext();
  if (ctx == nullptr) return;
  // A refused login must not leave the name it claimed behind for the calls that follow.
  ctx->user = ok ? user : std::string();
  ctx->authenticated = ok;
  ctx->clientId = std::move(clientId);
  if (!ok) Log()->TraceThrift("%s:%s", __func__, "User authentication failed ");
}

int ClientManager::AddUserToMetadata(std::map<std::string, std::string>* metadata) {
  ClientContext* ctx = CallingContext();
  if (ctx == nullptr) {
    Log()->TraceThrift("%s: context is NULL", __func__);
    return 1;
  }
  if (metadata == nullptr) {
    Log()->TraceThrift("%s: Metadata map is NULL", __func__);
    return 1;
  }
  if (!ctx->authenticated || ctx->user.empty()) {
    Log()->TraceThrift("%s: user name is NULL", __func__);
    return 1;
  }
  if (!metadata->emplace("user", ctx->user).second) {
    Log()->TraceGrpc("%s: Metadata map unexpectedly contains key \"user\"", __func__);
    return 1;
  }
  return 0;
}

bool ClientManager::SessionAuthorized() {
  std::string user;
  {
    // Only the copy is made under the monitor: the check may wait behind a login holding the
    // authorization lock, and every other connection needs the monitor meanwhile.
    MonitorGuard guard(__func__);
    ClientContext* ctx = GetContext(nullptr, false);
    if (ctx == nullptr || !ctx->authenticated) return false;
    user = ctx->user;
  }
  return ServiceUtility::GetInstance()->AuthorizeUser(user);
}

void ClientManager::RegisterTamdGatewayHandler(void* handler) {
  Log()->TraceThrift("%s:%s", __func__, "Registering TamdGatewayHandler");
  MonitorGuard guard(__func__);
  tamd_gateway_handler_ = reinterpret_cast<TamdGatewayHandler>(handler);
}

void ClientManager::RegisterVosdCloseSession(void* handler) {
  MonitorGuard guard(__func__);
  vosd_close_session_ = reinterpret_cast<VosdCloseSession>(handler);
}

void ClientManager::SetVosdSession(void* session, int id) {
  logging_event(kInfoPriority, "KWM_SERVICE_DAEMON_CONNECT", nullptr,
                "KWM_SERVICE_DAEMON_CONNECT: %s Service daemon connect", "VOSD");
  MonitorGuard guard(__func__);
  if (ClientContext* ctx = GetContext(nullptr, false)) {
    ctx->vosdSession = session;
    ctx->vosdClientId = id;
  }
}

void ClientManager::SetTamdGateway(unsigned int gateway) {
  MonitorGuard guard(__func__);
  ClientContext* ctx = GetContext(nullptr, false);
  if (ctx == nullptr) return;
  logging_event(kInfoPriority, "KWM_SERVICE_DAEMON_CONNECT", nullptr,
                "KWM_SERVICE_DAEMON_CONNECT: %s Service daemon connect", "TAMD");
  ctx->tamdGateway = gateway;
}

void* ClientManager::GetValidVosdSession() {
  MonitorGuard guard(__func__);
  if (g_client_context_map_ == nullptr) return nullptr;
  for (const auto& entry : *g_client_context_map_) {
    if (entry.second->vosdSession != nullptr) return entry.second->vosdSession;
  }
  return nullptr;
}

int ClientManager::AcquireVosdClientId() {
  MonitorGuard guard(__func__);
  if (g_client_vosd_id_map_.empty()) return -1;
  int32_t id = g_client_vosd_id_map_.back();
  g_client_vosd_id_map_.pop_back();
  return id;
}

int ClientManager::ReleaseVosdClientId(int id) {
  MonitorGuard guard(__func__);
  if (Returnable(static_cast<int32_t>(id), kVosdIds, g_client_vosd_id_map_)) {
    g_client_vosd_id_map_.push_back(id);
  }
  return 0;
}

std::string ClientManager::AcquireNetConfDBName() {
  MonitorGuard guard(__func__);
  ClientContext* ctx = GetContext(nullptr, false);
  // Without a context the name would be recorded nowhere and never come back.
  if (ctx == nullptr || kwm_ephe_db_map_.empty()) return std::string();
  std::string name = kwm_ephe_db_map_.back();
  kwm_ephe_db_map_.pop_back();
  ctx->netConfDB = name;
  return name;
}

void ClientManager::ReturnDBNameLocked(ClientContext* ctx) {
  if (ctx->netConfDB.empty()) return;
  if (Returnable(ctx->netConfDB, kDBNames, kwm_ephe_db_map_)) {
    kwm_ephe_db_map_.push_back(ctx->netConfDB);
  }
  ctx->netConfDB.clear();
}

void ClientManager::ReleaseNetConfDBName() {
  MonitorGuard guard(__func__);
  if (ClientContext* ctx = GetContext(nullptr, false)) ReturnDBNameLocked(ctx);
}

void ClientManager::ConfigureEphSession(std::string instance, bool deleteOnDisconnect) {
  ClientContext* ctx = CallingContext();
  if (ctx == nullptr) return;
  ctx->ephInstance = std::move(instance);
  ctx->deleteOnDisconnect = deleteOnDisconnect;
  ctx->commitCheck = false;
  ctx->noPreConfig = false;
}

void ClientManager::GetEphSessionTag(std::string& out) {
  ClientContext* ctx = CallingContext();
  if (ctx == nullptr || ctx->ephInstance.empty()) return;
  std::string text = "<open-configuration><ephemeral-instance>";
  text += ServiceUtility::EscapeXmlText(ctx->ephInstance);
  text += "</ephemeral-instance>";
  if (ctx->deleteOnDisconnect) text += "\n<delete-on-disconnect/>";
  if (ctx->commitCheck) text += "\n<commit-check/>";
  if (ctx->noPreConfig) text += "\n<no-pre-config/>";
  text += "\n</open-configuration>";
  out = std::move(text);
}
