#include "libkwm/infra/GrpcToMovi.h"

#include <grpc/slice.h>

#include <cstring>
#include <new>

#include "libkwm/infra/ConfigManager.h"
#include "libkwm/infra/LogManager.h"
#include "platform/Assert.h"

// The texts of one send operation: its name, the op-count text, the start and pluck texts for
// the client and the start and pluck traces (formats: name, method[, error]).
struct SendTexts {
  const char* who;
  const char* opCountText;
  const char* startText;
  const char* pluckText;
  const char* startTrace;
  const char* pluckTrace;
};

namespace {

LogManager* Log() { return LogManager::GetInstance(); }

moviClientTag* AsTag(void* tag) { return static_cast<moviClientTag*>(tag); }

// A failure of the library's own towards the outside client: status 14 and the text.
void FailTag(void* tag, const std::string& text) {
  AsTag(tag)->status = GRPC_STATUS_UNAVAILABLE;
  AsTag(tag)->message = text;
}

const SendTexts kRecvMessageTexts = {
    "RecvMessage",
    "op count error during receive message",
    "grpc_call_start_batch() for recv message failed with Error: ",
    "grpc_completion_queue_pluck() for recv message failed",
    "%s: grpc_call_start_batch() for recv message failed for RPC: %s with Error: %s",
    "%s:GRPC completion queue pluck for recv message failed for RPC: %s"};
const SendTexts kSendInitialMetadataTexts = {
    "SendInitialMetadata",
    "op count error during send initial metadata",
    "grpc_call_start_batch() failed during send initial metadata with Error: ",
    "grpc_completion_queue_pluck() for send init metadata failed",
    "%s: grpc_call_start_batch() for send init metadata failed for RPC: %s with Error: %s",
    "%s:GRPC completion queue pluck for send init metadata failed for RPC: %s"};
const SendTexts kSendMessageTexts = {
    "SendMessage",
    "op count error during send message",
    "grpc_call_start_batch() failed during send message with Error: ",
    "grpc_completion_queue_pluck() for send message failed",
    "%s: grpc_call_start_batch() for send message failed for RPC: %s with Error: %s",
    "%s:GRPC completion queue pluck for send message failed for RPC: %s"};
const SendTexts kSendStatusTexts = {
    "SendStatus",
    "op count error during send status",
    "grpc_call_start_batch() failed during send status with Error: ",
    "grpc_completion_queue_pluck() for send status failed",
    "%s: grpc_call_start_batch() for send status failed for RPC: %s with Error %s",
    "%s:GRPC completion queue pluck for send status failed for RPC: %s"};
const SendTexts kSendErrorTexts = {
    "SendError",
    "",
    "grpc_call_start_batch() failed during send error with Error: ",
    "",
    "%s: grpc_call_start_batch() for send error failed for RPC: %s with Error: %s",
    "%s:GRPC completion queue pluck for send error failed for RPC: %s"};

}  // namespace

GrpcToMovi::GrpcToMovi(grpc_call* call, grpc_completion_queue* callCq,
                       grpc_call_details* callDetails, gpr_timespec& deadline, const char* method,
                       const char* host, int maxOps, void* reserved)
    : method(method != nullptr ? method : ""),
      host(host != nullptr ? host : ""),
      call(call),
      callCq(callCq),
      callDetails(callDetails),
      deadline(deadline),
      maxOps(maxOps),
      reserved(reserved) {
  grpcOps = new (std::nothrow) grpc_op[maxOps > 0 ? maxOps : 1];
  if (grpcOps == nullptr) {
    LogManager::GetInstance()->TraceGrpc(
        "%s: Memory allocation for grpcOps array failed for RPC: %s", "GrpcToMovi",
        this->method.c_str());
    KWM_ASSERT(grpcOps != nullptr);
  }
  std::memset(grpcOps, 0, sizeof(grpc_op) * (maxOps > 0 ? maxOps : 1));
}

grpc_call_error GrpcToMovi::StartBatch(void* tag) {
  grpc_call_error rc = grpc_call_start_batch(call, grpcOps, opCount, tag, reserved);
  if (rc == GRPC_CALL_OK) batchTags.insert(tag);
  return rc;
}

GrpcToMovi::~GrpcToMovi() {
  LogManager::GetInstance()->TraceGrpc("%s: Invoking destrutor", "~GrpcToMovi");
  // Pending batches write into recvBuffer and cancelled: the release cancels them, and their
  // completions (which arrive on callCq, often inside the unref) are taken before either goes.
  if (call != nullptr) grpc_call_unref(call);
  if (callCq != nullptr) {
    grpc_completion_queue_shutdown(callCq);
    gpr_timespec forever = gpr_inf_future(GPR_CLOCK_REALTIME);
    for (void* tag : batchTags) {
      while (grpc_completion_queue_pluck(callCq, tag, forever, nullptr).type !=
             GRPC_QUEUE_SHUTDOWN) {
      }
    }
    if (batchTags.empty()) grpc_completion_queue_pluck(callCq, nullptr, forever, nullptr);
  }
  delete[] grpcOps;
  if (recvBuffer != nullptr) grpc_byte_buffer_destroy(recvBuffer);
  if (sendBuffer != nullptr) grpc_byte_buffer_destroy(sendBuffer);
  if (callDetails != nullptr) {
    grpc_call_details_destroy(callDetails);
    delete callDetails;
  }
  if (callCq != nullptr) grpc_completion_queue_destroy(callCq);
  delete[] statusDetails;
  for (grpc_slice& slice : keptSlices) grpc_slice_unref(slice);
  for (grpc_metadata* entries : keptMetadata) delete[] entries;
}

// ---- Send operations ----

int GrpcToMovi::IsCompressionRequested(const grpc_metadata_array* md) {
  if (md == nullptr) return 0;
  for (size_t i = 0; i < md->count; ++i) {
    if (grpc_slice_str_cmp(md->metadata[i].key, kMoviCompressionRequestKey) == 0) return 1;
  }
  return 0;
}

grpc_op* GrpcToMovi::AddOp(grpc_op_type type) {
  grpc_op* op = &grpcOps[opCount++];
  std::memset(op, 0, sizeof(*op));
  op->op = type;
  return op;
}

bool GrpcToMovi::HasRoomFor(int ops, void* tag, const char* who, const char* opCountText) {
  if (opCount + ops <= maxOps) return true;
  Log()->TraceGrpc("%s:Total operation count exceeded for RPC: %s", who, method.c_str());
  FailTag(tag, opCountText);
  return false;
}

grpc_slice& GrpcToMovi::KeepSlice(grpc_slice slice) {
  keptSlices.push_back(slice);
  return keptSlices.back();
}

grpc_slice GrpcToMovi::KeepCopy(const grpc_slice& slice) {
  return KeepSlice(grpc_slice_copy(slice));
}

int GrpcToMovi::StartAndPluck(void* tag, bool startBatch, bool pluck, const SendTexts& texts,
                              bool* started) {
  if (startBatch) {
    grpc_call_error rc = StartBatch(tag);
    if (rc != GRPC_CALL_OK) {
      std::string name = GetCallError(rc);
      Log()->TraceGrpc(texts.startTrace, texts.who, method.c_str(), name.c_str());
      FailTag(tag, texts.startText + name);
      return 1;
    }
    *started = true;
  }
  if (pluck) {
    grpc_event ev = grpc_completion_queue_pluck(callCq, tag, deadline, reserved);
    if (ev.type != GRPC_OP_COMPLETE) {
      Log()->TraceGrpc(texts.pluckTrace, texts.who, method.c_str());
      // The error batch's own wait changes nothing of the tag.
      if (texts.pluckText[0] != '\0') FailTag(tag, texts.pluckText);
      return 1;
    }
  }
  return 0;
}

grpc_metadata* GrpcToMovi::KeepMetadataArray(size_t count) {
  grpc_metadata* entries = new (std::nothrow) grpc_metadata[count]();
  if (entries != nullptr) keptMetadata.push_back(entries);
  return entries;
}

int GrpcToMovi::RecvMessage(void* tag, bool startBatch, bool pluck) {
  const SendTexts& texts = kRecvMessageTexts;
  AsTag(tag)->serverOp = kServerOpRecvMessage;
  if (!HasRoomFor(1, tag, texts.who, texts.opCountText)) return 1;
  AddOp(GRPC_OP_RECV_MESSAGE)->data.recv_message.recv_message = &recvBuffer;
  return StartAndPluck(tag, startBatch, pluck, texts, &receiveMade);
}

bool GrpcToMovi::CopyMetadata(const grpc_metadata_array* md, bool rewriteCompression, void* tag,
                              const char* who, grpc_metadata** entries, size_t* count) {
  *entries = nullptr;
  *count = 0;
  if (md == nullptr || md->count == 0) return true;
  *entries = KeepMetadataArray(md->count);
  if (*entries == nullptr) {
    Log()->TraceGrpc("%s : Memory allocation for metadata failed for RPC : %s", who,
                     method.c_str());
    AsTag(tag)->status = GRPC_STATUS_UNAVAILABLE;
    return false;
  }
  // The configured compression takes the place of every request key; none drops them.
  std::string compression;
  if (rewriteCompression && IsCompressionRequested(md) != 0)
    compression = ConfigManager::GetInstance()->GetGrpcCompression();
  for (size_t i = 0; i < md->count; ++i) {
    const grpc_metadata& entry = md->metadata[i];
    grpc_metadata& out = (*entries)[*count];
    if (!rewriteCompression || grpc_slice_str_cmp(entry.key, kMoviCompressionRequestKey) != 0) {
      out.key = KeepCopy(entry.key);
      out.value = KeepCopy(entry.value);
      ++*count;
    } else if (!compression.empty()) {
      out.key = KeepSlice(grpc_slice_from_static_string(kGrpcCompressionRequestKey));
      out.value = KeepSlice(grpc_slice_from_copied_string(compression.c_str()));
      ++*count;
      Log()->TraceGrpc("%s : Compression '%s' requested for RPC: %s", who, compression.c_str(),
                       method.c_str());
    }
  }
  return true;
}

int GrpcToMovi::SendInitialMetadata(void* tag, grpc_metadata_array* md, bool startBatch,
                                    bool pluck) {
  const SendTexts& texts = kSendInitialMetadataTexts;
  AsTag(tag)->serverOp = kServerOpSendInitialMetadata;
  if (!HasRoomFor(1, tag, texts.who, texts.opCountText)) return 1;
  grpc_metadata* entries;
  size_t count;
  if (!CopyMetadata(md, true, tag, texts.who, &entries, &count)) return 1;
  grpc_op* op = AddOp(GRPC_OP_SEND_INITIAL_METADATA);
  op->data.send_initial_metadata.count = count;
  op->data.send_initial_metadata.metadata = entries;
  return StartAndPluck(tag, startBatch, pluck, texts, &initialMetadataSent);
}

int GrpcToMovi::SendMessage(void* tag, bool startBatch, bool pluck) {
  const SendTexts& texts = kSendMessageTexts;
  AsTag(tag)->serverOp = kServerOpSendMessage;
  if (!HasRoomFor(1, tag, texts.who, texts.opCountText)) return 1;
  AddOp(GRPC_OP_SEND_MESSAGE)->data.send_message.send_message = sendBuffer;
  bool started = false;
  return StartAndPluck(tag, startBatch, pluck, texts, &started);
}

void GrpcToMovi::AddStatusOps(moviClientTag* tag, grpc_metadata* trailing, size_t count) {
  grpc_op* op = AddOp(GRPC_OP_SEND_STATUS_FROM_SERVER);
  op->data.send_status_from_server.status = tag->status;
  op->data.send_status_from_server.status_details =
      &KeepSlice(grpc_slice_from_copied_buffer(tag->message.data(), tag->message.size()));
  op->data.send_status_from_server.trailing_metadata_count = count;
  op->data.send_status_from_server.trailing_metadata = trailing;
  AddOp(GRPC_OP_RECV_CLOSE_ON_SERVER)->data.recv_close_on_server.cancelled = &cancelled;
}

int GrpcToMovi::SendStatus(void* tag, grpc_metadata_array* trailing, bool startBatch, bool pluck) {
  const SendTexts& texts = kSendStatusTexts;
  AsTag(tag)->serverOp = kServerOpSendStatus;
  if (!HasRoomFor(2, tag, texts.who, texts.opCountText)) return 1;
  grpc_metadata* entries;
  size_t count;
  if (!CopyMetadata(trailing, false, tag, texts.who, &entries, &count)) return 1;
  AddStatusOps(AsTag(tag), entries, count);
  return StartAndPluck(tag, startBatch, pluck, texts, &statusSent);
}

int GrpcToMovi::SendError(void* tag, bool startBatch, bool pluck) {
  const SendTexts& texts = kSendErrorTexts;
  moviClientTag* t = AsTag(tag);
  opCount = 0;
  // Only what the outside client is still owed: a repeated receive or initial metadata would be
  // refused, and an empty message would reach a streaming client as a reply nobody sent.
  bool owesStatus = t->serverOp != kServerOpSendError && !statusSent;
  bool addsReceive = owesStatus && !receiveMade;
  bool addsMetadata = owesStatus && !initialMetadataSent;
  int needed = (owesStatus ? 2 : 0) + (addsReceive ? 1 : 0) + (addsMetadata ? 1 : 0);
  if (needed > maxOps) {
    Log()->TraceGrpc("%s:Total operation count exceeded for RPC: %s", texts.who, method.c_str());
    return 1;
  }
  if (addsReceive) AddOp(GRPC_OP_RECV_MESSAGE)->data.recv_message.recv_message = &recvBuffer;
  if (addsMetadata) AddOp(GRPC_OP_SEND_INITIAL_METADATA);
  if (owesStatus) AddStatusOps(t, nullptr, 0);
  t->serverOp = kServerOpSendError;
  bool started = false;
  int rc = StartAndPluck(tag, startBatch, pluck, texts, &started);
  if (started) {
    receiveMade = receiveMade || addsReceive;
    initialMetadataSent = initialMetadataSent || addsMetadata;
    statusSent = statusSent || owesStatus;
  }
  return rc;
}
