// ClientManager's stream support: the per-client pieces the Thrift stream path is built on (the
// stream thread's argument record, the tag map and its ids, the stream memory buffer and
// protocol, the stream queue, the MQTT publisher, the terminate flag).
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <thrift/protocol/TBinaryProtocol.h>

#include <new>

#include "daemon/MoviEventsPublisher.h"
#include "libkwm/infra/ClientManager.h"
#include "libkwm/infra/GrpcCall.h"
#include "libkwm/infra/LogManager.h"
#include "libkwm/infra/ThriftStream.h"
#include "platform/Assert.h"

using apache::thrift::protocol::TBinaryProtocolT;
using apache::thrift::protocol::TProtocol;
using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TTransport;

namespace {

LogManager* Log() { return LogManager::GetInstance(); }

constexpr uint32_t kStreamBufferSize = 4096;
const char kPublisherPrefix[] = "orvex-thrift-stream-msg-publisher-";

// Frees the stream record's mutexes, state and tag map of `ctx` (those that exist).
void FreeStreamLocks(ClientContext* ctx) {
  if (ctx->streamMutex != nullptr) {
    pthread_mutex_destroy(ctx->streamMutex);
    delete ctx->streamMutex;
    ctx->streamMutex = nullptr;
  }
  if (ctx->tagMutex != nullptr) {
    pthread_mutex_destroy(ctx->tagMutex);
    delete ctx->tagMutex;
    ctx->tagMutex = nullptr;
  }
  delete ctx->streamThreadState;
  ctx->streamThreadState = nullptr;
  delete ctx->tagMap;
  ctx->tagMap = nullptr;
}

// Makes the stream mutexes, state and tag map of `ctx`; false (nothing left behind) when an
// allocation or a mutex initialisation fails.
bool MakeStreamLocks(ClientContext* ctx) {
  auto* streamMutex = new (std::nothrow) pthread_mutex_t;
  auto* tagMutex = new (std::nothrow) pthread_mutex_t;
  auto* state = new (std::nothrow) int(STREAM_THREAD_INIT);
  auto* tagMap = new (std::nothrow) ClientContext::TagMap;
  bool streamReady = streamMutex && pthread_mutex_init(streamMutex, nullptr) == 0;
  bool tagReady = tagMutex && pthread_mutex_init(tagMutex, nullptr) == 0;
  if (streamReady && tagReady && state && tagMap) {
    ctx->streamMutex = streamMutex;
    ctx->tagMutex = tagMutex;
    ctx->streamThreadState = state;
    ctx->tagMap = tagMap;
    return true;
  }
  if (streamReady) pthread_mutex_destroy(streamMutex);
  if (tagReady) pthread_mutex_destroy(tagMutex);
  delete streamMutex;
  delete tagMutex;
  delete state;
  delete tagMap;
  return false;
}

}  // namespace

namespace {

// A failed lock or unlock of a context's mutex is traced and ends the process.
void CheckMutexResult(int rc, const char* who, const char* name, const char* action,
                      bool grpcFlag) {
  if (rc == 0) return;
  if (grpcFlag) {
    Log()->TraceGrpc("%s: %s mutex %s failed due to %s", who, name, action, strerror(rc));
  } else {
    Log()->TraceThrift("%s: %s mutex %s failed due to %s", who, name, action, strerror(rc));
  }
  KWM_ASSERT(rc == 0);
}

}  // namespace

void LockContextMutex(pthread_mutex_t* mutex, const char* who, const char* name, bool grpcFlag) {
  CheckMutexResult(pthread_mutex_lock(mutex), who, name, "lock", grpcFlag);
}

void UnlockContextMutex(pthread_mutex_t* mutex, const char* who, const char* name,
                        bool grpcFlag) {
  CheckMutexResult(pthread_mutex_unlock(mutex), who, name, "unlock", grpcFlag);
}

void ClientManager::InitStreamCallInfo(thriftStreamCallInfo** out) {
  *out = nullptr;
  ClientContext* ctx = CallingContext();
  if (ctx == nullptr) return;
  if (ctx->streamCallInfo == nullptr) {
    ctx->streamCallInfo = new (std::nothrow) thriftStreamCallInfo();
    if (ctx->streamCallInfo == nullptr) return;
    // Written once: a running stream thread reads them at its start while later requests of
    // the same client come through here.
    ctx->streamCallInfo->context = ctx;
    ctx->streamCallInfo->manager = this;
  }
  if (ctx->streamMutex == nullptr && !MakeStreamLocks(ctx)) {
    delete ctx->streamCallInfo;
    ctx->streamCallInfo = nullptr;
    return;
  }
  *out = ctx->streamCallInfo;
}

int ClientManager::CreateStreamCompletionQueue(void* reserved) {
  ClientContext* ctx = CallingContext();
  if (ctx == nullptr) return 1;
  // The running stream thread waits on the queue, and tags of calls in flight complete on it:
  // an existing queue is kept rather than replaced under them.
  if (ctx->streamCompletionQueue != nullptr) {
    Log()->TraceGrpc("%s:%s", __func__, "GRPC Stream Completion queue exists already, kept");
    return 0;
  }
  // gRPC aborts the process on a non-NULL reserved argument, so it is refused here.
  if (reserved == nullptr) {
    ctx->streamCompletionQueue = grpc_completion_queue_create_for_next(nullptr);
  }
  if (ctx->streamCompletionQueue == nullptr) {
    Log()->TraceGrpc("%s:%s", __func__, "GRPC Stream Completion queue creation Failed");
    return 1;
  }
  Log()->TraceGrpc("%s:%s", __func__, "GRPC Stream Completion queue created Successfully");
  return 0;
}

std::shared_ptr<TProtocol> ClientManager::CreateStreamProtocol() {
  ClientContext* ctx = CallingContext();
  if (ctx == nullptr) return nullptr;
  auto buffer = std::make_shared<TMemoryBuffer>(kStreamBufferSize);
  std::shared_ptr<TTransport> transport = buffer;
  // No string or container limits, strict read off, strict write on.
  auto protocol = std::make_shared<TBinaryProtocolT<TTransport>>(transport, 0, 0, false, true);
  ctx->streamBuffer = buffer;
  ctx->streamTransport = transport;
  ctx->streamProtocol = protocol;
  ctx->streamTransport->open();
  return ctx->streamProtocol;
}

MoviEventsPublisher* ClientManager::GetMoviEventPublisher() {
  ClientContext* ctx = CallingContext();
  if (ctx == nullptr) return nullptr;
  if (ctx->eventPublisher == nullptr) {
    std::string name = std::string(kPublisherPrefix) + ctx->clientId;
    ctx->eventPublisher = new MoviEventsPublisher(name.c_str());
    if (ctx->eventPublisher->Init() != 0) {
      Log()->TraceThrift("%s: %s cannot connect to MQTT Broker!!", __func__, name.c_str());
      delete ctx->eventPublisher;
      ctx->eventPublisher = nullptr;
    }
  }
  return ctx->eventPublisher;
}

int ClientManager::AddStreamTag(std::string& id, thrift_stream_tag_s* tag) {
  ClientContext* ctx = CallingContext();
  if (ctx == nullptr) return 1;
  if (ctx->tagMutex == nullptr) {
    Log()->TraceThrift("%s: tag mutex is null for the client %s", __func__, ctx->clientId.c_str());
    return 1;
  }
  LockContextMutex(ctx->tagMutex, __func__, "Tag");
  char text[32];
  do {
    snprintf(text, sizeof text, "request_%d", rand());
    id = text;
  } while (ctx->tagMap->count(id) != 0);
  (*ctx->tagMap)[id] = tag;
  UnlockContextMutex(ctx->tagMutex, __func__, "Tag");
  return 0;
}

int ClientManager::DelStreamTag(ClientContext** ctx, std::string id, pthread_t* tid) {
  if (*ctx == nullptr) *ctx = GetContext(tid, true);
  ClientContext* context = *ctx;
  if (context == nullptr) return 1;
  if (context->tagMutex == nullptr) {
    Log()->TraceThrift("%s: tag mutex is null for the client %s", __func__,
                       context->clientId.c_str());
    return 1;
  }
  LockContextMutex(context->tagMutex, __func__, "Tag");
  auto found = context->tagMap->find(id);
  if (found == context->tagMap->end()) {
    Log()->TraceThrift("%s: stream tag id %s not found for the the client %s", __func__,
                       id.c_str(), context->clientId.c_str());
  } else {
    DeleteStreamTag(found->second);
    context->tagMap->erase(found);
    Log()->TraceThrift("%s: stream tag id %s removed from tag map for the client %s", __func__,
                       id.c_str(), context->clientId.c_str());
  }
  UnlockContextMutex(context->tagMutex, __func__, "Tag");
  return 0;
}

bool ClientManager::IsStreamThreadTerminate(ClientContext** ctx, pthread_t* tid) {
  if (*ctx != nullptr) return (*ctx)->streamThreadTerminate;
  *ctx = GetContext(tid, true);
  return *ctx == nullptr ? true : (*ctx)->streamThreadTerminate;
}

// ---- The stream steps of the session teardown ----

void ClientManager::CancelStreamCallsLocked(ClientContext* ctx) {
  if (ctx->streamMutex != nullptr) LockContextMutex(ctx->streamMutex, "deleteContext", "Stream");
  if (ctx->tagMutex != nullptr) LockContextMutex(ctx->tagMutex, "deleteContext", "Tag");
  // The calls' batches may be in flight: each is cancelled, and the tags stay until the
  // stream queue has delivered every completion (FreeStreamTagsLocked).
  if (ctx->tagMap != nullptr) {
    for (auto& entry : *ctx->tagMap) {
      if (entry.second != nullptr && entry.second->call != nullptr) {
        entry.second->call->GrpcCallCancel();
      }
    }
  }
  if (ctx->tagMutex != nullptr) UnlockContextMutex(ctx->tagMutex, "deleteContext", "Tag");
}

void ClientManager::StopStreamThreadLocked(ClientContext* ctx) {
  if (ctx->streamCompletionQueue != nullptr) {
    if (ctx->eventPublisher != nullptr) ctx->eventPublisher->SetDestroyPublisher(true);
    ctx->streamThreadTerminate = true;
    grpc_completion_queue_shutdown(ctx->streamCompletionQueue);
  }
  bool join = ctx->streamThreadJoinable && ctx->streamThreadId != nullptr;
  ctx->streamThreadJoinable = false;
  if (ctx->streamMutex != nullptr) UnlockContextMutex(ctx->streamMutex, "deleteContext", "Stream");
  if (ctx->streamCompletionQueue == nullptr) return;
  if (join) pthread_join(*ctx->streamThreadId, nullptr);
  for (;;) {
    grpc_event event = grpc_completion_queue_next(ctx->streamCompletionQueue,
                                                  gpr_inf_future(GPR_CLOCK_REALTIME), nullptr);
    if (event.type == GRPC_QUEUE_SHUTDOWN) break;
  }
  grpc_completion_queue_destroy(ctx->streamCompletionQueue);
  ctx->streamCompletionQueue = nullptr;
}

void ClientManager::FreeStreamTagsLocked(ClientContext* ctx) {
  if (ctx->tagMap == nullptr) return;
  if (ctx->tagMutex != nullptr) LockContextMutex(ctx->tagMutex, "deleteContext", "Tag");
  for (auto& entry : *ctx->tagMap) DeleteStreamTag(entry.second);
  delete ctx->tagMap;
  ctx->tagMap = nullptr;
  if (ctx->tagMutex != nullptr) UnlockContextMutex(ctx->tagMutex, "deleteContext", "Tag");
}

void ClientManager::ReleaseStreamProtocol(ClientContext* ctx) {
  ctx->streamBuffer.reset();
  ctx->streamProtocol.reset();
  ctx->streamTransport.reset();
}

void ClientManager::FreeStreamRecord(ClientContext* ctx) {
  FreeStreamLocks(ctx);
  delete ctx->streamCallInfo;
  ctx->streamCallInfo = nullptr;
  delete ctx->streamThreadId;
  ctx->streamThreadId = nullptr;
}

void ClientManager::DeletePublisher(ClientContext* ctx) {
  delete ctx->eventPublisher;
  ctx->eventPublisher = nullptr;
}
