#include "libkwm/infra/GrpcClientHandler.h"

#include <grpc/grpc.h>
#include <grpc/support/time.h>
#include <pthread.h>

#include <cstring>
#include <deque>
#include <new>
#include <string>

#include "libkwm/infra/CompletionHandOff.h"
#include "libkwm/infra/GrpcCall.h"
#include "libkwm/infra/GrpcClientManager.h"
#include "libkwm/infra/GrpcToMovi.h"
#include "libkwm/infra/LogManager.h"
#include "libkwm/infra/TracedMutexLock.h"
#include "platform/Assert.h"

namespace {

LogManager* Log() { return LogManager::GetInstance(); }

typedef std::deque<moviClientTag*> TagQueue;

// Results of the per-tag steps.
enum TagResult {
  kTagGoesOn = 0,    // nothing pending
  kTagPending = 1,   // its server-side batch is parked on a queue
  kTagFinished = 2,  // removed, or the event is not handled further
};

constexpr int kSendWaitMs = 200;
constexpr int kPendingPollMs = 50;

gpr_timespec FromNow(int ms) {
  return gpr_time_add(gpr_now(GPR_CLOCK_REALTIME), gpr_time_from_millis(ms, GPR_TIMESPAN));
}

const char* MethodOf(moviClientTag* tag) { return tag->serverCall->GetGrpcCallMethod(); }

// Removes the tag from the client's map, which deletes both sides of the call with it.
void FinishTag(moviClientTag* tag, GrpcClientManager* clientMgr) {
  if (clientMgr->DelCallTag(tag->tagId, false) != 0) {
    delete tag->call;
    delete tag->serverCall;
    delete tag;
  }
}

int ProcessCallTag(moviClientTag* tag, grpc_event* event, bool success,
                   GrpcClientManager* clientMgr, TagQueue& pending, bool fromPending);

// Waits up to 200 ms for the tag's server-side batch on the accepted call's own queue.
int ProcessCqPluck(moviClientTag* tag, GrpcClientManager* clientMgr, grpc_completion_queue* callCq,
                   TagQueue& queue) {
  const char* who = "ProcessCqPluck";
  grpc_event ev = grpc_completion_queue_pluck(callCq, tag, FromNow(kSendWaitMs), nullptr);
  if (ev.type == GRPC_OP_COMPLETE) {
    if (ev.success == 0) {
      Log()->TraceGrpc("%s: Got GRPC cq pluck success of 0 for send to client for RPC: %s", who,
                       MethodOf(tag));
      // The error batch itself failed: the outside call is gone, nothing more can reach it.
      if (tag->serverOp == kServerOpSendError) {
        FinishTag(tag, clientMgr);
        return kTagFinished;
      }
      tag->status = GRPC_STATUS_UNAVAILABLE;
      tag->message = "GRPC cq pluck return success of 0";
      if (tag->serverCall->SendError(tag, true, false) == 0) {
        ProcessCqPluck(tag, clientMgr, callCq, queue);
      } else {
        FinishTag(tag, clientMgr);
      }
      return kTagFinished;
    }
    if (tag->serverOp != kServerOpSendError) return kTagGoesOn;
    Log()->TraceGrpc("%s: GRPC cq pluck op complete for for send error to client for RPC: %s",
                     who, MethodOf(tag));
    FinishTag(tag, clientMgr);
    return kTagFinished;
  }
  if (ev.type == GRPC_QUEUE_TIMEOUT) {
    Log()->TraceGrpc("%s:GRPC cq pluck for send message to client timed out for RPC: %s", who,
                     MethodOf(tag));
    queue.push_back(tag);
    return kTagPending;
  }
  FinishTag(tag, clientMgr);
  return kTagFinished;
}

// Ends the outside call with the tag's status and message (set by the failed step).
int ErrorPath(moviClientTag* tag, GrpcClientManager* clientMgr, TagQueue& pending) {
  GrpcToMovi* sc = tag->serverCall;
  if (sc->SendError(tag, true, false) == 0) {
    return ProcessCqPluck(tag, clientMgr, sc->GetGrpcClientCallCq(), pending);
  }
  FinishTag(tag, clientMgr);
  return kTagFinished;
}

// A send started towards the outside client (0) is waited for; a refused one (1) ends the call.
int AfterSend(int started, moviClientTag* tag, GrpcClientManager* clientMgr, TagQueue& pending) {
  if (started != 0) return ErrorPath(tag, clientMgr, pending);
  return ProcessCqPluck(tag, clientMgr, tag->serverCall->GetGrpcClientCallCq(), pending);
}

int FailWith(moviClientTag* tag, const char* text, GrpcClientManager* clientMgr,
             TagQueue& pending) {
  tag->status = GRPC_STATUS_UNAVAILABLE;
  tag->message = text;
  return ErrorPath(tag, clientMgr, pending);
}

// Asks the internal call for its next reply message.
int RequestNextMessage(moviClientTag* tag, grpc_event* event, GrpcClientManager* clientMgr,
                       TagQueue& pending) {
  grpc_byte_buffer* reply = nullptr;
  if (tag->call->GrpcCallRead(tag, &event, &reply, true, nullptr) == 0) return kTagGoesOn;
  return FailWith(tag, "Error fetching data from daemon for streaming", clientMgr, pending);
}

int ProcessCallFinish(moviClientTag* tag, GrpcClientManager* clientMgr, grpc_event* event,
                      TagQueue& pending) {
  GrpcToMovi* sc = tag->serverCall;
  if (tag->call->GrpcCallFinish(tag, &event, sc->status, &sc->statusDetails, true, nullptr) == 0) {
    return kTagGoesOn;
  }
  return FailWith(tag, "Error fetching status from daemon", clientMgr, pending);
}

int ProcessCallStatus(moviClientTag* tag, GrpcClientManager* clientMgr, TagQueue& pending,
                      bool fromPending) {
  if (!fromPending) {
    GrpcToMovi* sc = tag->serverCall;
    delete[] sc->statusDetails;
    sc->statusDetails = nullptr;
    tag->call->GetClientStatus(sc->status, &sc->statusDetails);
    tag->status = sc->status;
    tag->message = sc->status != GRPC_STATUS_OK && sc->statusDetails != nullptr
                       ? sc->statusDetails
                       : "";
    sc->ResetOpCount();
    int started = sc->SendStatus(tag, tag->call->GetTrailingMetadataArray(), true, false);
    int r = AfterSend(started, tag, clientMgr, pending);
    if (started != 0 || r != kTagGoesOn) return r;
  }
  FinishTag(tag, clientMgr);
  return kTagGoesOn;
}

// A batch of the internal call completed with success 0.
int ProcessCallFailure(moviClientTag* tag, GrpcClientManager* clientMgr, TagQueue& pending) {
  grpc_status_code status;
  char* details = nullptr;
  std::string errText;
  tag->call->ProcessGrpcCallFailure(status, &details, errText);
  Log()->TraceGrpc("%s: %s", "ProcessCallFailure", errText.c_str());
  tag->status = status;
  tag->message = details != nullptr ? details : "";
  delete[] details;
  return ErrorPath(tag, clientMgr, pending);
}

int ProcessFirstBatch(moviClientTag* tag, grpc_event* event, GrpcClientManager* clientMgr,
                      TagQueue& pending, bool fromPending) {
  if (!fromPending) {
    GrpcToMovi* sc = tag->serverCall;
    sc->ResetOpCount();
    int started =
        sc->SendInitialMetadata(tag, tag->call->GetInitialMetadataArray(), true, false);
    int r = AfterSend(started, tag, clientMgr, pending);
    if (started != 0 || r != kTagGoesOn) return r;
  }
  tag->stage = tag->stage == kStageUnaryFirstBatch ? kStageUnaryRecvMessage
                                                   : kStageStreamRecvMessage;
  return RequestNextMessage(tag, event, clientMgr, pending);
}

int ProcessReplyMessage(moviClientTag* tag, grpc_event* event, GrpcClientManager* clientMgr,
                        TagQueue& pending, bool fromPending) {
  GrpcToMovi* sc = tag->serverCall;
  bool unary = tag->stage == kStageUnaryRecvMessage;
  if (!fromPending) {
    sc->sendBuffer = tag->call->GetReplyBuffer();
    if (sc->sendBuffer == nullptr) {  // the service daemon sends no more
      tag->stage = unary ? kStageUnaryRecvStatus : kStageStreamRecvStatus;
      return ProcessCallFinish(tag, clientMgr, event, pending);
    }
    sc->ResetOpCount();
    int started = sc->SendMessage(tag, true, false);
    int r = AfterSend(started, tag, clientMgr, pending);
    if (started != 0 || r != kTagGoesOn) return r;
  }
  tag->call->DestroyReplyBuffer();
  sc->sendBuffer = nullptr;
  if (unary) {
    tag->stage = kStageUnaryRecvStatus;
    return ProcessCallFinish(tag, clientMgr, event, pending);
  }
  return RequestNextMessage(tag, event, clientMgr, pending);
}

// Moves a tag on after a batch of its internal call completed, or (`fromPending`) after its
// parked server-side batch completed, the send having been made already.
int ProcessCallTag(moviClientTag* tag, grpc_event* event, bool success,
                   GrpcClientManager* clientMgr, TagQueue& pending, bool fromPending) {
  if (tag == nullptr) return kTagFinished;
  if (!success) return ProcessCallFailure(tag, clientMgr, pending);
  switch (tag->stage) {
    case kStageUnaryFirstBatch:
    case kStageStreamFirstBatch:
      return ProcessFirstBatch(tag, event, clientMgr, pending, fromPending);
    case kStageUnaryRecvMessage:
    case kStageStreamRecvMessage:
      return ProcessReplyMessage(tag, event, clientMgr, pending, fromPending);
    case kStageUnaryRecvStatus:
    case kStageStreamRecvStatus:
      return ProcessCallStatus(tag, clientMgr, pending, fromPending);
    default:
      return kTagGoesOn;
  }
}

// Gives every parked tag one more wait; those still open are parked again, in order.
void ProcessPendingCall(grpc_event* event, GrpcClientManager* clientMgr, TagQueue& pending,
                        TagQueue& scratch, bool& setTime) {
  while (!pending.empty()) {
    moviClientTag* tag = pending.front();
    pending.pop_front();
    Log()->TraceGrpc("%s: Processing pending call for RPC: %s", "ProcessPendingCall",
                     MethodOf(tag));
    int r = ProcessCqPluck(tag, clientMgr, tag->serverCall->GetGrpcClientCallCq(), scratch);
    if (r == kTagPending) {
      setTime = true;
    } else if (r == kTagGoesOn) {
      ProcessCallTag(tag, event, true, clientMgr, scratch, true);
    }
  }
  while (!scratch.empty()) {
    pending.push_back(scratch.front());
    scratch.pop_front();
  }
}

// What the thread takes from its record when it starts.
struct HandlerStart {
  grpc_completion_queue* clientCq;
  GrpcClientManager* clientMgr;
};

HandlerStart TakeRecord(grpcMoviCallInfo* info) {
  TracedMutexLock hold(info->handlerMutex, "GrpcHandleCall", "Handler mutex",
                       LogManager::kFlagGrpc);
  return HandlerStart{info->clientCq, info->clientMgr};
}

// The thread's loop until the client's queue shuts down.
void HandleEvents(grpcMoviCallInfo* info, const HandlerStart& start, grpc_event* event,
                  TagQueue& pending, TagQueue& scratch) {
  const char* who = "GrpcHandleCall";
  bool setTime = false;
  for (;;) {
    // Idle, the thread sleeps until the next event; while sends are parked it polls.
    gpr_timespec until =
        setTime ? FromNow(kPendingPollMs) : gpr_inf_future(GPR_CLOCK_REALTIME);
    *event = grpc_completion_queue_next(start.clientCq, until, nullptr);
    setTime = false;
    if (event->type == GRPC_QUEUE_SHUTDOWN) return;
    if (event->type != GRPC_QUEUE_TIMEOUT && event->type != GRPC_OP_COMPLETE) continue;
    if (event->type == GRPC_OP_COMPLETE) TakeOverTag(event->tag);

    TracedMutexLock hold(info->handlerMutex, who, "Handler mutex", LogManager::kFlagGrpc);
    if (start.clientMgr->IsHandlerTerminate()) continue;
    ProcessPendingCall(event, start.clientMgr, pending, scratch, setTime);
    int r = kTagGoesOn;
    if (event->type == GRPC_OP_COMPLETE) {
      r = ProcessCallTag(static_cast<moviClientTag*>(event->tag), event, event->success != 0,
                         start.clientMgr, pending, false);
    }
    if (!pending.empty()) Log()->TraceGrpc("%s: pending call queue has entries", who);
    if (r == kTagPending || !pending.empty()) {
      setTime = true;
      Log()->TraceGrpc("%s: setTime is true", who);
    }
  }
}

}  // namespace

void* GrpcHandleCall(void* arg) {
  const char* who = "GrpcHandleCall";
  auto* info = static_cast<grpcMoviCallInfo*>(arg);
  pthread_setname_np(pthread_self(), "kwm-grpc-handle");
  pthread_cleanup_push(GrpcHandlerThreadCleanup, info);
  {
    HandlerStart start = TakeRecord(info);
    auto* event = new (std::nothrow) grpc_event;
    auto* pending = new (std::nothrow) TagQueue;
    auto* scratch = new (std::nothrow) TagQueue;
    if (pending == nullptr || scratch == nullptr) {
      Log()->TraceGrpc("%s: Grpc pending call queue creation failed", who);
    } else if (event == nullptr) {
      Log()->TraceGrpc("%s: Grpc event object creation failed", who);
    } else {
      HandleEvents(info, start, event, *pending, *scratch);
    }
    // Tags left on the queues stay in the tag map.
    delete pending;
    delete scratch;
    delete event;
  }
  pthread_exit(nullptr);
  pthread_cleanup_pop(0);
  return nullptr;
}

void GrpcHandlerThreadCleanup(void* arg) {
  const char* who = "GrpcHandlerThreadCleanup";
  auto* info = static_cast<grpcMoviCallInfo*>(arg);
  {
    TracedMutexLock hold(info->handlerMutex, who, "Handler mutex", LogManager::kFlagGrpc);
    *info->handlerState = HANDLER_THREAD_EXITED;
  }
  Log()->TraceGrpc("%s: Executing grpc handler thread exit handler", who);
}
