// The start of a proxied call (GrpcToMovi's CreateUnaryCall, CreateStreamCall, CreateGrpcCall):
// receive the outside client's request, create the internal call, file the call's tag with the
// client's manager, start the client's handler thread when asked, and start the internal call.
#include <grpc/support/time.h>

#include <cstring>
#include <new>

#include "libkwm/infra/ConfigManager.h"
#include "libkwm/infra/GrpcClientHandler.h"
#include "libkwm/infra/GrpcClientManager.h"
#include "libkwm/infra/GrpcInfoManager.h"
#include "libkwm/infra/GrpcToMovi.h"
#include "libkwm/infra/LogManager.h"
#include "libkwm/infra/TracedMutexLock.h"

namespace {

LogManager* Log() { return LogManager::GetInstance(); }

const char kWho[] = "CreateGrpcCall";
constexpr int kInternalCallOps = 6;
constexpr int kRequestPollMs = 50;
constexpr int kErrorBatchWaitMs = 1000;

gpr_timespec FromNow(int ms) {
  return gpr_time_add(gpr_now(GPR_CLOCK_REALTIME), gpr_time_from_millis(ms, GPR_TIMESPAN));
}

// The session of the registered peer, or NULL.
GrpcClientManager* FindClientManager(const std::string& peer) {
  GrpcInfoManager* registry = ConfigManager::GetInstance()->GetGrpcInfoManager();
  grpcClientInfo* record = registry != nullptr ? registry->GetClientInfo(peer) : nullptr;
  return record != nullptr ? record->clientMgr : nullptr;
}

// Takes a filed tag back with its internal call; the server side stays with the caller.
void RemoveFiledTag(GrpcClientManager* clientMgr, moviClientTag* tag) {
  if (clientMgr->DelCallTag(tag->tagId, true) != 0) {
    delete tag->call;
    delete tag;
  }
}

void TraceStartedThread(int previousState, const char* clientId) {
  if (previousState == HANDLER_THREAD_INIT) {
    Log()->TraceGrpc(
        "%s: Thread to handle grpc requests from client %s initialized and started successfully",
        kWho, clientId);
  } else if (previousState == HANDLER_THREAD_RESTART) {
    Log()->TraceGrpc(
        "%s Thread to handle grpc requests from client %s restarted after abnormal termination",
        kWho, clientId);
  } else {
    Log()->TraceGrpc("%s Thread to handle grpc requests from client %s in an unexpected state",
                     kWho, clientId);
  }
}

}  // namespace

int GrpcToMovi::CreateUnaryCall(grpcMoviCallInfo* info, grpc_channel* channel,
                                grpc_completion_queue* clientCq, const char* clientId,
                                pthread_t* handlerThreadId, std::string& peer, bool& startHandler,
                                MetadataMap* metadata) {
  return CreateGrpcCall(info, channel, clientCq, clientId, handlerThreadId, peer, startHandler,
                        false, metadata);
}

int GrpcToMovi::CreateStreamCall(grpcMoviCallInfo* info, grpc_channel* channel,
                                 grpc_completion_queue* clientCq, const char* clientId,
                                 pthread_t* handlerThreadId, std::string& peer, bool& startHandler,
                                 MetadataMap* metadata) {
  return CreateGrpcCall(info, channel, clientCq, clientId, handlerThreadId, peer, startHandler,
                        true, metadata);
}

void GrpcToMovi::SendStartError(moviClientTag* tag) {
  if (SendError(tag, true, false) != 0) return;
  // The caller deletes this object at once, and releasing the call cancels what it has not
  // sent yet: the status is given a bounded time to go out first.
  grpc_completion_queue_pluck(callCq, tag, FromNow(kErrorBatchWaitMs), reserved);
}

void GrpcToMovi::SendStartFailure(moviClientTag* tag, const std::string& text) {
  tag->status = GRPC_STATUS_UNAVAILABLE;
  tag->message = text;
  SendStartError(tag);
}

bool GrpcToMovi::WaitForRequest(void* tag) {
  gpr_timespec until = deadline;
  grpc_event ev;
  for (;;) {
    ev = grpc_completion_queue_pluck(callCq, tag, until, reserved);
    if (ev.type == GRPC_QUEUE_SHUTDOWN) return false;
    if (ev.type == GRPC_OP_COMPLETE) break;
    // Past the call's deadline gRPC ends the call, which completes the receive: poll for it.
    until = FromNow(kRequestPollMs);
  }
  // A queue shut down under the pending receive delivers no shutdown event before the receive
  // completes (the call's cancel); it shows now, with nothing left on the queue.
  grpc_event after =
      grpc_completion_queue_pluck(callCq, tag, gpr_inf_past(GPR_CLOCK_REALTIME), reserved);
  if (after.type == GRPC_QUEUE_SHUTDOWN) return false;
  if (ev.success == 0 || recvBuffer == nullptr) {
    // The client reset the call before its request came (or ended its side without one, which
    // no unary or server-streaming call may): there is nobody to answer, and an internal call
    // would cost the serving daemon a call for nothing.
    Log()->TraceGrpc("%s: the request of RPC %s never arrived: the client ended the call first",
                     kWho, method.c_str());
    requestNeverArrived = true;
    return false;
  }
  return true;
}

int GrpcToMovi::StartHandlerThread(grpcMoviCallInfo* info, grpc_completion_queue* clientCq,
                                   GrpcClientManager* clientMgr, pthread_t* handlerThreadId,
                                   const std::string& peer, const char* clientId) {
  if (info == nullptr || info->handlerMutex == nullptr || info->handlerState == nullptr ||
      handlerThreadId == nullptr) {
    Log()->TraceGrpc(
        "%s:Thread creation to Handle grpc calls failed during invocation of RPC: %s due to %s",
        kWho, method.c_str(), "a missing handler record");
    return 1;
  }
  int previousState;
  int rc;
  pthread_t thread;
  {
    // The state turns to running before the thread can end and set it to exited; the record is
    // written only here, before the thread that reads it exists.
    TracedMutexLock hold(info->handlerMutex, kWho, "Handler mutex", LogManager::kFlagGrpc);
    previousState = *info->handlerState;
    if (previousState == HANDLER_THREAD_RUNNING) {
      // A second thread would take the id storage of the running one, which then is never
      // joined and outlives the client.
      Log()->TraceGrpc("%s Thread to handle grpc requests from client %s is Active", kWho,
                       clientId);
      return 0;
    }
    info->clientCq = clientCq;
    info->clientMgr = clientMgr;
    info->deadline = deadline;
    info->peer = peer;
    *info->handlerState = HANDLER_THREAD_RUNNING;
    rc = pthread_create(&thread, nullptr, GrpcHandleCall, info);
    if (rc != 0) *info->handlerState = previousState;
  }
  if (rc != 0) {
    Log()->TraceGrpc(
        "%s:Thread creation to Handle grpc calls failed during invocation of RPC: %s due to %s",
        kWho, method.c_str(), strerror(rc));
    return 1;
  }
  // A thread that ended by itself (its exit handler set the state) is joined before its id
  // storage takes the new one.
  if (previousState == HANDLER_THREAD_EXITED) pthread_join(*handlerThreadId, nullptr);
  *handlerThreadId = thread;
  clientMgr->SetHandlerThreadStarted();
  TraceStartedThread(previousState, clientId);
  return 0;
}

int GrpcToMovi::CreateGrpcCall(grpcMoviCallInfo* info, grpc_channel* channel,
                               grpc_completion_queue* clientCq, const char* clientId,
                               pthread_t* handlerThreadId, std::string& peer, bool& startHandler,
                               bool stream, MetadataMap* metadata) {
  auto* tag = new (std::nothrow) moviClientTag();
  GrpcClientManager* clientMgr = FindClientManager(peer);
  ResetOpCount();
  if (tag == nullptr) {
    Log()->TraceGrpc("%s: moviClientTag object creation to write grpc messages for RPC: %s failed",
                     kWho, method.c_str());
    return 1;
  }
  if (clientMgr == nullptr) {
    Log()->TraceGrpc("%s: client info for peer %s not found for RPC: %s", kWho, peer.c_str(),
                     method.c_str());
    SendStartFailure(tag, "Client info not found for peer " + peer);
    delete tag;
    return 1;
  }
  if (RecvMessage(tag, true, false) != 0) {
    SendStartError(tag);
    delete tag;
    return 1;
  }
  if (!WaitForRequest(tag)) {
    delete tag;
    return 1;
  }

  auto* call = new (std::nothrow) GrpcCall(channel, clientCq, method.c_str(),
                                           host.empty() ? nullptr : host.c_str(), deadline, false,
                                           kInternalCallOps);
  if (call == nullptr) {
    SendStartFailure(tag, "Grpc Call object creation failed for RPC: " + method);
    delete tag;
    return 1;
  }
  tag->stage = stream ? kStageStreamFirstBatch : kStageUnaryFirstBatch;
  tag->call = call;
  tag->serverCall = this;
  if (call->IsGrpcCallBlocked()) {
    tag->serverOp = kServerOpSendInitialMetadata;
    SendStartFailure(tag, "gRPC call is blocked as RegisterService RPC is invoked");
    delete call;
    delete tag;
    return 1;
  }
  if (clientMgr->AddCallTag(tag->tagId, tag) != 0) {
    SendStartFailure(tag, "Stream tag addition to tag map failed for RPC: " + method);
    delete call;
    delete tag;
    return 1;
  }

  if (startHandler) {
    if (StartHandlerThread(info, clientCq, clientMgr, handlerThreadId, peer, clientId) != 0) {
      tag->serverOp = kServerOpSendInitialMetadata;
      SendStartFailure(tag, "Handler Thread creation failed");
      RemoveFiledTag(clientMgr, tag);
      return 1;
    }
  } else {
    Log()->TraceGrpc("%s Thread to handle grpc requests from client %s is Active", kWho, clientId);
  }

  grpc_event* event = nullptr;
  int rc = call->GrpcCallInit(tag, &event, recvBuffer, clientId, true, status, &statusDetails,
                              metadata, reserved);
  delete event;
  // Started: the handler thread drives the tag and may delete this object at any moment.
  if (rc == 0) return 0;
  tag->status = status;
  tag->message = statusDetails != nullptr ? statusDetails : "";
  tag->serverOp = kServerOpSendInitialMetadata;
  SendStartError(tag);
  RemoveFiledTag(clientMgr, tag);
  return 1;
}
