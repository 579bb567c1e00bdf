// The Thrift stream path: ThriftToMovi::CreateStreamCall on the connection thread, and the
// client's stream thread that drives every streaming request of its client through its stages
// and publishes what comes back.
//
// What a subscriber of a request's topic receives, in order: one message per reply of the
// service daemon (the Thrift "result" struct in the binary protocol; an all-defaults reply is
// the one-byte struct holding only its field stop), one empty message, then the status text
// ("Status: GRPC_STATUS_OK", or the status name with ", Details: " and the details). A request
// that fails on the way ends the same way: the empty message (unless it went out already) and a
// status text naming the failure.
#include "libkwm/infra/CompletionHandOff.h"
#include "libkwm/infra/ThriftStream.h"

#include <mosquitto.h>
#include <string.h>
#include <thrift/TApplicationException.h>

#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <unordered_map>

#include "daemon/MoviEventsPublisher.h"
#include "libkwm/infra/ClientContext.h"
#include "libkwm/infra/ClientManager.h"
#include "libkwm/infra/GrpcCall.h"
#include "libkwm/infra/LogManager.h"
#include "libkwm/infra/MoviToThrift.h"
#include "libkwm/infra/ThriftToMovi.h"
#include "platform/Assert.h"

namespace {

LogManager* Log() { return LogManager::GetInstance(); }

constexpr int kMaxStreamOps = 6;
constexpr size_t kMaxTopicLength = 65535;
const char kThreadName[] = "ThriftStreamCall";

// What one stream thread works with, read once from its argument record, and what it keeps of
// its requests; only the stream thread touches it, under the stream mutex once running.
struct StreamThread {
  ClientContext* context;
  grpc_completion_queue* queue;
  gpr_timespec deadline;
  MoviEventsPublisher* publisher;
  pthread_t* ownerThread;
  ClientManager* manager;
  // The publisher's broker has stalled, as the last Sync found: every event ends its request.
  bool brokerStalled = false;
  // The requests this thread started a read of and has not finished, each with whether its
  // call was cancelled because the broker stalled. Kept here, not found in the client's tag map:
  // a pool thread writes a new tag's fields without the stream mutex until its call started.
  std::unordered_map<thrift_stream_tag_s*, bool> reading = {};
};

void Publish(const StreamThread& thread, const thrift_stream_tag_s* tag, const void* data,
             unsigned int len, bool last) {
  if (thread.publisher != nullptr) thread.publisher->Publish(tag->topic, data, len, last);
}

// Removes the finished request from its client's tag map and frees it; frees it here when the
// context cannot be reached.
void FinishTag(StreamThread& thread, thrift_stream_tag_s* tag) {
  thread.reading.erase(tag);
  if (thread.manager == nullptr ||
      thread.manager->DelStreamTag(&thread.context, tag->tagId, thread.ownerThread) != 0) {
    DeleteStreamTag(tag);
  }
}

// Publishes the status text (after the empty message unless the stream end went out already),
// waits for the broker and finishes the request. Takes `details` (array new, may be NULL).
void EndStream(StreamThread& thread, thrift_stream_tag_s* tag, grpc_status_code status,
               char* details) {
  if (tag->stage != STREAM_STAGE_FINISHING) Publish(thread, tag, nullptr, 0, false);
  std::string text = "Status: " + GetGrpcStatus(status);
  if (details != nullptr) {
    text.append(", Details: ").append(details);
    delete[] details;
  }
  delete[] tag->details;
  tag->details = nullptr;
  Publish(thread, tag, text.data(), static_cast<unsigned int>(text.size()), true);
  if (thread.publisher != nullptr) thread.publisher->Wait();
  FinishTag(thread, tag);
}

char* CopyText(const char* text) {
  size_t len = strlen(text);
  char* copy = new (std::nothrow) char[len + 1];
  if (copy != nullptr) memcpy(copy, text, len + 1);
  return copy;
}

// The end of a request whose event reported failure.
void FailedEventEnd(StreamThread& thread, thrift_stream_tag_s* tag) {
  grpc_status_code status = GRPC_STATUS_UNKNOWN;
  char* details = nullptr;
  std::string traceText;
  tag->call->ProcessGrpcCallFailure(status, &details, traceText);
  Log()->TraceThrift("%s: %s", kThreadName, traceText.c_str());
  EndStream(thread, tag, status, details);
}

// The end of a request whose next batch gRPC refused to start: nothing of it is in flight.
void RefusedStartEnd(StreamThread& thread, thrift_stream_tag_s* tag) {
  grpc_status_code status = GRPC_STATUS_UNAVAILABLE;
  char* details = nullptr;
  tag->call->GetStartFailure(status, &details);
  Log()->TraceThrift("%s: %s", kThreadName, details != nullptr ? details : "");
  EndStream(thread, tag, status, details);
}

// The end of a request while, or because, the broker stalled: its replies go no further.
void StalledBrokerEnd(StreamThread& thread, thrift_stream_tag_s* tag) {
  const std::string text = thread.publisher->StallText();
  Log()->TraceThrift("%s: streaming request %s ended: %s", kThreadName, tag->tagId.c_str(),
                     text.c_str());
  EndStream(thread, tag, GRPC_STATUS_UNAVAILABLE, CopyText(text.c_str()));
}

// Follows the broker's state as the last Sync found it. When the broker has just stalled, the
// call of every request being read is cancelled, so that each request ends at its next event,
// whatever its service daemon does. Requires the stream mutex held.
void FollowBroker(StreamThread& thread, bool stalled) {
  const bool newly = stalled && !thread.brokerStalled;
  thread.brokerStalled = stalled;
  if (!newly || thread.context->streamThreadTerminate) return;
  for (auto& entry : thread.reading) {
    if (entry.second) continue;
    entry.second = true;
    entry.first->call->GrpcCallCancel();
  }
}

void StartRead(StreamThread& thread, thrift_stream_tag_s* tag) {
  thread.reading.try_emplace(tag, false);
  tag->stage = STREAM_STAGE_READING;
  tag->msg = nullptr;
  grpc_event* unused = nullptr;
  if (tag->call->GrpcCallRead(tag, &unused, &tag->msg, tag->msgLen, true, nullptr) != 0) {
    RefusedStartEnd(thread, tag);
  }
}

// Serialises the received reply (tag->msg, tag->msgLen bytes) as the "result" struct into the
// client's stream buffer and publishes it. False, with nothing published, when the reply does
// not decode.
bool PublishReply(StreamThread& thread, thrift_stream_tag_s* tag) {
  const uint32_t n = tag->msgLen;
  // One buffer serves every request of the client: it gets a larger store only when a reply
  // is longer than the last serialised message.
  if (n > tag->dataLen) {
    tag->dataLen += n;
    tag->memBuf->resetBuffer(tag->dataLen);
  } else {
    tag->memBuf->resetBuffer();
  }
  MoviToThrift* writer = tag->writer;
  writer->replyLen = n;
  if (writer->replyBufSize < n) {
    auto* grown = static_cast<unsigned char*>(realloc(writer->replyBuf, n));
    if (grown == nullptr) {
      Log()->TraceThrift("%s Buffer Reallocation failed", kThreadName);
      KWM_ASSERT(grown != nullptr);
    }
    writer->replyBuf = grown;
    writer->replyBufSize = n;
  }
  if (n > 0) memcpy(writer->replyBuf, tag->msg, n);
  if (writer->WriteResult(false, false, false) != 0) return false;
  tag->memBuf->getBuffer(&tag->data, &tag->dataLen);
  Publish(thread, tag, tag->data, tag->dataLen, false);
  return true;
}

void ReleaseReply(thrift_stream_tag_s* tag) {
  free(tag->msg);
  tag->msg = nullptr;
  tag->call->DestroyReplyBuffer();
}

// A read completed: a reply is published and the next read started; no reply at all ends the
// stream (an empty reply is a reply: an all-defaults message is 0 bytes).
void ReadCompleted(StreamThread& thread, thrift_stream_tag_s* tag) {
  grpc_byte_buffer* reply = tag->call->GetReplyBuffer();
  if (reply == nullptr) {
    Publish(thread, tag, nullptr, 0, false);
    tag->stage = STREAM_STAGE_FINISHING;
    grpc_event* unused = nullptr;
    if (tag->call->GrpcCallFinish(tag, &unused, tag->writer->status, &tag->details, true,
                                  nullptr) != 0) {
      RefusedStartEnd(thread, tag);
    }
    return;
  }
  tag->msgLen = static_cast<uint32_t>(tag->call->GrpcMessageUnpack(&tag->msg));
  if (tag->msgLen == 0 && grpc_byte_buffer_length(reply) != 0) throw std::bad_alloc();
  bool published = PublishReply(thread, tag);
  ReleaseReply(tag);
  if (!published) {
    Log()->TraceThrift("%s: %s for RPC %s", kThreadName, kUndecodableReplyText,
                       tag->call->GrpcCallMethod());
    EndStream(thread, tag, GRPC_STATUS_INTERNAL, CopyText(kUndecodableReplyText));
    return;
  }
  StartRead(thread, tag);
}

void StatusReceived(StreamThread& thread, thrift_stream_tag_s* tag) {
  grpc_status_code status = GRPC_STATUS_OK;
  tag->call->GetClientStatus(status, &tag->details);
  char* details = nullptr;
  // A status of 0 never carries its details; the text is released all the same.
  if (status != GRPC_STATUS_OK) std::swap(details, tag->details);
  EndStream(thread, tag, status, details);
}

// Handles one completed event; requires the stream mutex held.
void HandleEvent(StreamThread& thread, const grpc_event& event) {
  if (thread.context->streamThreadTerminate &&
      (thread.manager == nullptr ||
       thread.manager->IsStreamThreadTerminate(&thread.context, thread.ownerThread))) {
    return;  // the session is being torn down: its tags are not touched any more
  }
  auto* tag = static_cast<thrift_stream_tag_s*>(event.tag);
  if (tag == nullptr) return;
  try {
    auto reading = thread.reading.find(tag);
    if (thread.brokerStalled || (reading != thread.reading.end() && reading->second)) {
      StalledBrokerEnd(thread, tag);
      return;
    }
    if (event.success == 0) {
      FailedEventEnd(thread, tag);
      return;
    }
    switch (tag->stage) {
      case STREAM_STAGE_STARTED:
        StartRead(thread, tag);
        break;
      case STREAM_STAGE_READING:
        ReadCompleted(thread, tag);
        break;
      case STREAM_STAGE_FINISHING:
        StatusReceived(thread, tag);
        break;
      default:
        break;
    }
  } catch (const std::exception& e) {
    // Only publishing throws (an allocation, the writer's protocol), and nothing of the request
    // is in flight then: it is ended here rather than taking the process down.
    Log()->TraceThrift("%s: streaming request %s failed: %s", kThreadName, tag->tagId.c_str(),
                       e.what());
    try {
      std::string text = std::string("Stream message could not be published: ") + e.what();
      EndStream(thread, tag, GRPC_STATUS_INTERNAL, CopyText(text.c_str()));
    } catch (const std::exception& again) {
      Log()->TraceThrift("%s: streaming request %s left to the teardown: %s", kThreadName,
                         tag->tagId.c_str(), again.what());
    }
  }
}

[[noreturn]] void RunStreamThread(thriftStreamCallInfo* info) {
  grpc_event* event = new (std::nothrow) grpc_event;
  if (event == nullptr) {
    Log()->TraceThrift("%s: Grpc event object creation failed", kThreadName);
    pthread_exit(nullptr);
  }
  StreamThread thread{info->context,   info->streamCq,     info->deadline,
                      info->publisher, &info->ownerThread, info->manager};
  for (;;) {
    *event = grpc_completion_queue_next(thread.queue, thread.deadline, nullptr);
    // Holds the thread while the broker has not taken enough of what was published: the next
    // reply is read only then.
    const bool stalled = thread.publisher != nullptr &&
                         thread.publisher->Sync() == MoviEventsPublisher::kSyncStalled;
    if (event->type == GRPC_QUEUE_SHUTDOWN) {
      delete event;
      pthread_exit(nullptr);
    }
    if (event->type != GRPC_OP_COMPLETE) continue;
    TakeOverTag(event->tag);
    LockContextMutex(thread.context->streamMutex, kThreadName, "Stream");
    FollowBroker(thread, stalled);
    HandleEvent(thread, *event);
    UnlockContextMutex(thread.context->streamMutex, kThreadName, "Stream");
  }
}

// Starts the client's stream thread unless one runs; requires nothing held. The stream mutex is
// held across the creation and the state change, so a thread that ends at once cannot have its
// exit overwritten by RUNNING. Returns 1 with replyWriter's status and details set when the
// thread cannot be created.
int StartStreamThread(thriftStreamCallInfo* info, pthread_t* threadId, const char* method,
                      const char* clientId, MoviToThrift& replyWriter) {
  const char* who = "CreateStreamCall";
  ClientContext* context = info->context;
  LockContextMutex(context->streamMutex, who, "Stream", true);
  const int state = *context->streamThreadState;
  if (state == STREAM_THREAD_RUNNING ||
      (context->streamThreadJoinable && state != STREAM_THREAD_EXITED)) {
    Log()->TraceThrift("%s Thread to handle streaming requests from client %s runs already",
                       who, clientId);
    UnlockContextMutex(context->streamMutex, who, "Stream", true);
    return 0;
  }
  if (context->streamThreadJoinable) {
    // The previous thread has run its cleanup handler: it is joined before a new one starts.
    pthread_join(*threadId, nullptr);
    context->streamThreadJoinable = false;
  }
  int rc = pthread_create(threadId, nullptr, ThriftStreamCall, info);
  if (rc != 0) {
    Log()->TraceThrift(
        "%s: Thread creation to publish MQTT messases for streaming RPC: %s failed due to %s",
        who, method, strerror(rc));
    UnlockContextMutex(context->streamMutex, who, "Stream", true);
    replyWriter.status = GRPC_STATUS_UNAVAILABLE;
    replyWriter.details = std::string("Thread creation to publish MQTT messases for streaming RPC: ") +
                          method + " failed due to " + strerror(rc);
    return 1;
  }
  if (state == STREAM_THREAD_INIT) {
    Log()->TraceThrift(
        "%s Thread to handle streaming requests from client %s initialized and started "
        "successfully",
        who, clientId);
  } else if (state == STREAM_THREAD_RESTART) {
    Log()->TraceThrift(
        "%s Thread to handle streaming requests from client %s restarted after abnormal "
        "termination",
        who, clientId);
  } else {
    Log()->TraceThrift(
        "%s Thread to handle streaming requests from client %s in an unexpected state", who,
        clientId);
  }
  *context->streamThreadState = STREAM_THREAD_RUNNING;
  context->streamThreadJoinable = true;
  UnlockContextMutex(context->streamMutex, who, "Stream", true);
  return 0;
}

bool SameTime(const gpr_timespec& a, const gpr_timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec && a.clock_type == b.clock_type;
}

// Fills replyWriter with a failure of the library itself before anything was started.
int RefuseStream(MoviToThrift& replyWriter, const std::string& details) {
  replyWriter.status = GRPC_STATUS_UNAVAILABLE;
  replyWriter.details = details;
  return 1;
}

}  // namespace

void DeleteStreamTag(thrift_stream_tag_s* tag) {
  if (tag == nullptr) return;
  // The writer's field maps are covered by the call's package reference: it goes first.
  delete tag->writer;
  delete tag->call;
  delete[] tag->topic;
  delete[] tag->details;
  free(tag->msg);
  delete tag;
}

std::string StreamTopicError(const std::string& topic) {
  const char* prefix = "Invalid MQTT topic: ";
  if (topic.empty()) return std::string(prefix) + "the topic is empty";
  if (topic.find('\0') != std::string::npos) {
    return std::string(prefix) + "the topic holds a NUL character";
  }
  if (topic.size() > kMaxTopicLength) {
    return std::string(prefix) + "the topic is longer than 65535 bytes";
  }
  if (mosquitto_pub_topic_check2(topic.data(), topic.size()) != MOSQ_ERR_SUCCESS) {
    return std::string(prefix) + "the topic holds a wildcard (\"+\" or \"#\")";
  }
  if (mosquitto_validate_utf8(topic.data(), static_cast<int>(topic.size())) != MOSQ_ERR_SUCCESS) {
    return std::string(prefix) + "the topic is not valid UTF-8";
  }
  return "";
}

void* ThriftStreamCall(void* arg) {
  pthread_cleanup_push(ThriftStreamThreadCleanup, arg);
  RunStreamThread(static_cast<thriftStreamCallInfo*>(arg));
  pthread_cleanup_pop(0);
  return nullptr;
}

void ThriftStreamThreadCleanup(void* arg) {
  ClientContext* context = static_cast<thriftStreamCallInfo*>(arg)->context;
  LockContextMutex(context->streamMutex, __func__, "Stream");
  *context->streamThreadState = STREAM_THREAD_EXITED;
  UnlockContextMutex(context->streamMutex, __func__, "Stream");
  Log()->TraceGrpc("%s: Executing thrift stream thread exit handler", __func__);
}

int ThriftToMovi::CreateStreamCall(grpc_channel* channel, grpc_completion_queue* cq,
                                   const char* method, const char* host,
                                   thriftStreamCallInfo* info, MoviToThrift& replyWriter,
                                   pthread_t* threadId, const char* clientId, bool startThread,
                                   MetadataMap* metadata) {
  // The topic is the client's: one the broker would refuse is refused before anything starts.
  std::string topicError = StreamTopicError(topic);
  if (!topicError.empty()) {
    Log()->TraceThrift("%s: %s for streaming RPC: %s", __func__, topicError.c_str(), method);
    replyWriter.status = GRPC_STATUS_INVALID_ARGUMENT;
    replyWriter.details = topicError;
    return 1;
  }
  if (info == nullptr || info->currentTag == nullptr || info->context == nullptr) {
    Log()->TraceThrift("%s: No stream record or tag for streaming RPC: %s", __func__, method);
    return RefuseStream(replyWriter, std::string("No stream record for streaming RPC: ") + method);
  }
  thrift_stream_tag_s* tag = info->currentTag;
  gpr_timespec deadline = gpr_inf_future(GPR_CLOCK_REALTIME);
  auto* call = new (std::nothrow) GrpcCall(channel, cq, method, host, deadline, true, kMaxStreamOps);
  if (call == nullptr) {
    Log()->TraceThrift("%s: GrpcCall object creation failed for streaming RPC: %s", __func__,
                       method);
    return RefuseStream(replyWriter,
                        std::string("GrpcCall object creation failed for streaming RPC: ") + method);
  }
  // A running stream thread read these when it started: they are written only when they change.
  if (!SameTime(info->deadline, deadline)) info->deadline = deadline;
  if (info->streamCq != cq) info->streamCq = cq;
  tag->details = nullptr;
  tag->stage = STREAM_STAGE_STARTED;
  tag->call = call;  // from here the tag owns the call, whatever follows

  tag->topic = new (std::nothrow) char[topic.size() + 1];
  if (tag->topic == nullptr) {
    Log()->TraceThrift("%s: MQTT topic creation failed for streaming RPC: %s", __func__, method);
    return RefuseStream(replyWriter,
                        std::string("MQTT topic creation failed for streaming RPC: ") + method);
  }
  snprintf(tag->topic, topic.size() + 1, "%s", topic.c_str());

  if (startThread && StartStreamThread(info, threadId, method, clientId, replyWriter) != 0) {
    return 1;
  }
  if (call->IsGrpcCallBlocked()) {
    replyWriter.details = kStreamCallBlockedText;
    replyWriter.status = GRPC_STATUS_UNAVAILABLE;
    return 0;
  }
  grpc_event* event = nullptr;
  char* details = nullptr;
  // Once started, the stream thread may take the completion and free the tag and the call at
  // once: neither is touched after this.
  int rc = call->GrpcCallInit(tag, &event, protoBuf, protoLen, clientId, true, replyWriter.status,
                              &details, metadata, nullptr);
  delete event;
  replyWriter.details = details != nullptr ? details : "";
  delete[] details;
  if (rc != 0) return 1;
  Log()->TraceThrift("%s: Grpc call for Streaming RPC: %s initialized successfully", __func__,
                     method);
  return 0;
}
