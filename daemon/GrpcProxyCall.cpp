#include "daemon/GrpcProxyCall.h"

#include <grpc/slice.h>
#include <grpc/support/time.h>
#include <pthread.h>

#include "daemon/DaemonConfig.h"
#include "daemon/LoginChecks.h"
#include "daemon/PackageReference.h"
#include "libkwm/infra/ConfigManager.h"
#include "libkwm/infra/ConnectivityManager.h"
#include "libkwm/infra/GrpcClientManager.h"
#include "libkwm/infra/GrpcInfoManager.h"
#include "libkwm/infra/GrpcToMovi.h"
#include "libkwm/infra/LogManager.h"
#include "libkwm/infra/ProtoDescManager.h"
#include "libkwm/infra/TracedMutexLock.h"

namespace kwmd {

namespace {

const char kWho[] = "ProxyGrpcCall";
// The operations of a proxied call's server side: the error batch needs five.
constexpr int kProxyOps = 6;

LogManager* Log() { return LogManager::GetInstance(); }

std::string SliceText(const grpc_slice& slice) {
  return std::string(reinterpret_cast<const char*>(GRPC_SLICE_START_PTR(slice)),
                     GRPC_SLICE_LENGTH(slice));
}

// What the daemon needs of an RPC, read while its package reference is held.
struct RpcRoute {
  bool blocked = false;  // its package is being replaced
  bool known = false;
  bool stream = false;
  bool skipLoginCheck = false;
  std::string daemonName;
  ServingDaemon daemon;
};

RpcRoute LookUp(const std::string& rpcPath) {
  RpcRoute route;
  PackageReference reference(rpcPath);
  if (!reference.admitted()) {
    route.blocked = true;
    return route;
  }
  const rpc_descriptor* rpc =
      ProtoDescManager::GetInstance()->GetRpcDesc(rpcPath, route.skipLoginCheck, "");
  if (rpc != nullptr) {
    route.known = true;
    route.stream = rpc->isStreamAPI;
    route.daemonName = rpc->dName;
    route.daemon = ServingDaemonOf(rpc->dName, rpc->target);
  }
  return route;
}

// The value of the first entry `key` of `metadata`; false when there is none.
bool FindMetadata(const grpc_metadata_array& metadata, const char* key, std::string& value) {
  for (size_t i = 0; i < metadata.count; ++i) {
    if (grpc_slice_str_cmp(metadata.metadata[i].key, key) == 0) {
      value = SliceText(metadata.metadata[i].value);
      return true;
    }
  }
  return false;
}

// Logs the session in with the credentials of the call's metadata; false when refused (traced,
// never the password).
bool LogIn(GrpcClientManager* session, const grpc_metadata_array& metadata,
           const std::string& user) {
  std::string password, clientId, sessionUser, reason;
  FindMetadata(metadata, "password", password);
  FindMetadata(metadata, "client-id", clientId);
  reason = LoginRefusal(user, password, clientId);
  bool ok = reason.empty() && CheckPassword(user, password, sessionUser, reason);
  password.assign(password.size(), '\0');
  if (ok) {
    session->SetLocalName(sessionUser);
    ok = session->IsClientAuthorized();
    if (!ok) reason = "login of " + sessionUser + " refused: the login class does not permit it";
  }
  if (!ok) {
    Log()->TraceGrpc("%s: login of %s for %s refused: %s", kWho, TraceableUser(user).c_str(),
                     session->GetPeerStr().c_str(), reason.c_str());
    return false;
  }
  session->UpdateSessionAuthentication(sessionUser, true, clientId);
  Log()->TraceGrpc("%s: %s logged in for %s", kWho, sessionUser.c_str(),
                   session->GetPeerStr().c_str());
  return true;
}

// The login check of one call: NULL when it may go on, else the details of its refusal.
const char* LoginCheck(GrpcClientManager* session, const grpc_metadata_array& metadata,
                       bool skipLoginCheck) {
  if (session->IsClientAuthenticated()) return nullptr;
  std::string user;
  if (FindMetadata(metadata, "username", user)) {
    return LogIn(session, metadata, user) ? nullptr : kLoginFailedText;
  }
  if (skipLoginCheck || ConfigManager::GetInstance()->GetGrpcSkipAuthentication()) return nullptr;
  return kNotAuthenticatedText;
}

// The session's channel to the daemon of `route`, made and watched on first use; NULL with
// `details` when there is none to be had.
grpc_channel* ChannelFor(GrpcClientManager* session, const std::string& peer,
                         const RpcRoute& route, const ProxySettings& settings,
                         std::string& details) {
  grpc_channel* channel = session->GetMoviChannel(route.daemon.key);
  if (channel != nullptr) return channel;
  if (route.daemon.address.empty()) {
    details = NoAddressText(route.daemonName);
    return nullptr;
  }
  grpc_arg args[2] = {
      IntegerArg(GRPC_ARG_MAX_RECEIVE_MESSAGE_LENGTH, settings.maxMessageBytes),
      IntegerArg(GRPC_ARG_MAX_SEND_MESSAGE_LENGTH, settings.maxMessageBytes)};
  grpc_channel_args channelArgs = {2, args};
  channel = session->CreateMoviChannel(route.daemon.address.c_str(), &channelArgs, nullptr);
  if (channel == nullptr) {
    details = "GRPC Channel creation to " + route.daemon.address + " failed";
    return nullptr;
  }
  session->AddMoviChannel(route.daemon.key, channel);
  // Its failure ends this client, found by the peer string.
  connTag* tag = connTag::ForGrpcClient(session->GetPeerStr(), channel, route.daemon.address, peer);
  if (ConnectivityManager::GetInstance()->AddChannel(tag) != 0) delete tag;
  return channel;
}

// Whether the call start is to start the client's handler thread: whenever it does not run (it
// never ran, or it ended by itself). Read under the handler mutex. A thread that ended is left
// in state 0 for the call start, which joins it before its id storage takes the new thread:
// joined here, a call start that then fails before it makes the new thread would leave the
// joined id for the client's teardown to join again.
bool HandlerToStart(grpcMoviCallInfo* info) {
  TracedMutexLock hold(info->handlerMutex, kWho, "Handler mutex", LogManager::kFlagGrpc);
  return *info->handlerState != HANDLER_THREAD_RUNNING;
}

// How long a refusal made on the client's thread may take to go out.
constexpr int kRefusalWaitMs = 1000;

// Answers the call with `status` and `details` (whatever it is owed first), waits at most
// kRefusalWaitMs for that to go out (a client that reads nothing cannot hold the thread), and
// frees the call, which cancels it when the answer is still on its way. Returns `result`.
ProxyResult Refuse(GrpcToMovi* serverCall, grpc_status_code status, const std::string& details,
                   ProxyResult result = ProxyResult()) {
  Log()->TraceGrpc("%s: %s answered %d: %s", kWho, serverCall->GetGrpcCallMethod(), int(status),
                   details.c_str());
  moviClientTag tag;
  tag.serverOp = kServerOpRecvMessage;
  tag.status = status;
  tag.message = details;
  serverCall->ResetOpCount();
  if (serverCall->SendError(&tag, true, false) == 0) {
    const gpr_timespec bound = gpr_time_add(gpr_now(GPR_CLOCK_REALTIME),
                                            gpr_time_from_millis(kRefusalWaitMs, GPR_TIMESPAN));
    grpc_completion_queue_pluck(serverCall->GetGrpcClientCallCq(), &tag, bound, nullptr);
  }
  delete serverCall;
  return result;
}

GrpcToMovi* ServerCallOf(std::unique_ptr<AcceptedGrpcCall> accepted, gpr_timespec deadline) {
  std::string method = accepted->Method();
  std::string host = SliceText(accepted->details->host);
  auto* serverCall = new GrpcToMovi(accepted->call, accepted->callCq, accepted->details, deadline,
                                    method.c_str(), host.c_str(), kProxyOps, nullptr);
  accepted->call = nullptr;
  accepted->callCq = nullptr;
  accepted->details = nullptr;
  return serverCall;
}

}  // namespace

grpc_arg IntegerArg(const char* key, int value) {
  grpc_arg arg{};
  arg.type = GRPC_ARG_INTEGER;
  arg.key = const_cast<char*>(key);
  arg.value.integer = value;
  return arg;
}

AcceptedGrpcCall::AcceptedGrpcCall() { grpc_metadata_array_init(&metadata); }

AcceptedGrpcCall::~AcceptedGrpcCall() {
  grpc_metadata_array_destroy(&metadata);
  if (call != nullptr) grpc_call_unref(call);
  if (details != nullptr) {
    grpc_call_details_destroy(details);
    delete details;
  }
  if (callCq != nullptr) {
    // Nothing was started on the call: the queue is empty once shut down.
    grpc_completion_queue_shutdown(callCq);
    grpc_completion_queue_pluck(callCq, nullptr, gpr_inf_future(GPR_CLOCK_REALTIME), nullptr);
    grpc_completion_queue_destroy(callCq);
  }
}

std::string AcceptedGrpcCall::Method() const {
  return details != nullptr ? SliceText(details->method) : "";
}

void CancelGrpcCall(std::unique_ptr<AcceptedGrpcCall> accepted, grpc_status_code status,
                    const std::string& details) {
  Log()->TraceGrpc("%s: %s answered %d: %s", kWho, accepted->Method().c_str(), int(status),
                   details.c_str());
  grpc_call_cancel_with_status(accepted->call, status, details.c_str(), nullptr);
}

ProxyResult ProxyGrpcCall(std::unique_ptr<AcceptedGrpcCall> accepted, std::string peer,
                          grpcMoviCallInfo* info, const ProxySettings& settings) {
  grpcClientInfo* client = ConfigManager::GetInstance()->GetGrpcInfoManager()->GetClientInfo(peer);
  const std::string method = accepted->Method();
  const RpcRoute route = LookUp(method);
  grpc_metadata_array received = accepted->metadata;
  grpc_metadata_array_init(&accepted->metadata);  // `received` owns the entries now
  const gpr_timespec deadline = accepted->details->deadline;
  GrpcToMovi* serverCall = ServerCallOf(std::move(accepted), deadline);
  GrpcClientManager* session = client != nullptr ? client->clientMgr : nullptr;
  const char* loginRefusal =
      session != nullptr ? LoginCheck(session, received, route.skipLoginCheck) : nullptr;
  grpc_metadata_array_destroy(&received);
  if (session == nullptr) {
    return Refuse(serverCall, GRPC_STATUS_UNAVAILABLE, "kwmd has no record of this client");
  }
  if (loginRefusal != nullptr) {
    return Refuse(serverCall, GRPC_STATUS_UNAUTHENTICATED, loginRefusal,
                  {ProxyOutcome::kLoginRefused, false});
  }
  ProxyResult result;
  result.loginClockStops = session->IsClientAuthenticated();
  if (route.blocked) return Refuse(serverCall, GRPC_STATUS_UNAVAILABLE, kCallBlockedText, result);
  if (!route.known) {
    return Refuse(serverCall, GRPC_STATUS_UNIMPLEMENTED, "kwmd serves no RPC " + method, result);
  }
  std::string details;
  grpc_channel* channel = ChannelFor(session, peer, route, settings, details);
  if (channel == nullptr) return Refuse(serverCall, GRPC_STATUS_UNAVAILABLE, details, result);
  if (info == nullptr || session->GetCompletionQueue() == nullptr ||
      session->GetHandlerThreadId() == nullptr) {
    return Refuse(serverCall, GRPC_STATUS_UNAVAILABLE, "kwmd could not set this client up",
                  result);
  }

  grpc_call_info_s record;
  if (session->IsClientAuthenticated()) session->AddUserToMetadata(&record);
  bool startHandler = HandlerToStart(info);
  const char* clientId = session->GetClientId();
  int started =
      route.stream
          ? serverCall->CreateStreamCall(info, channel, session->GetCompletionQueue(), clientId,
                                         session->GetHandlerThreadId(), peer, startHandler,
                                         record.metadataMap)
          : serverCall->CreateUnaryCall(info, channel, session->GetCompletionQueue(), clientId,
                                        session->GetHandlerThreadId(), peer, startHandler,
                                        record.metadataMap);
  DestroyMetadataMap(record.metadataMap);
  if (started == 0) {
    result.outcome = ProxyOutcome::kStarted;
    result.loginClockStops = result.loginClockStops || route.skipLoginCheck;
    return result;
  }
  // Not in flight: the call was answered, or nobody was left to answer; it is the daemon's.
  if (serverCall->RequestNeverArrived()) result.outcome = ProxyOutcome::kRequestNeverArrived;
  delete serverCall;
  return result;
}

}  // namespace kwmd
