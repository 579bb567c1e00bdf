/*
 * Drives one client-side gRPC call over the core C API. The constructor creates the call and the
 * storage gRPC writes into, the adders queue operations in a fixed array, and StartBatch hands
 * that array to gRPC under a tag. A request travels from raw bytes through a byte buffer into the
 * send operation; a reply comes back through replyBuffer and is copied into a malloc block. A
 * streamed reply uses init, then reads, then finish, while the unary call puts the whole exchange
 * into one batch. Synchronous callers wait for the tag on the queue; asynchronous ones return once
 * the start is accepted, and the object must then outlive the completion.
 */
#include "libkwm/infra/CompletionHandOff.h"
#include "libkwm/infra/GrpcCall.h"

#include <grpc/byte_buffer_reader.h>
#include <grpc/slice.h>
#include <grpc/support/alloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "libkwm/infra/LogManager.h"
#include "platform/Assert.h"

namespace {

LogManager* Log() { return LogManager::GetInstance(); }

// Used both as the details handed to callers and as the text of traces, so the two read alike.
const char kSuccessFailure[] = "grpc_event structure's success value indicates failure";
const size_t kCallErrorDetailsSize = 256;

// An array-new copy of `text` with its terminating NUL, or NULL when it cannot be allocated.
char* CopyDetails(const char* text, size_t len) {
  // One extra byte for the NUL: "RPC timed out" has 13 characters and takes 14 bytes. The copy
  // comes from array new, so whoever receives it as details releases it with delete[], not free.
  char* copy = new (std::nothrow) char[len + 1];
  if (copy == nullptr) return nullptr;
  memcpy(copy, text, len);
  copy[len] = '\0';
  return copy;
}

// For literals and other NUL-terminated text; a slice has no terminator and must go through the
// overload that takes a length.
char* CopyDetails(const char* text) { return CopyDetails(text, strlen(text)); }

// The host text of the creation traces; a NULL host prints as the C library prints it.
const char* HostText(const char* host) { return host != nullptr ? host : "(null)"; }

// The struct is allocated with gpr_malloc, so it must be released with gpr_free. The init leaves
// it with no storage: gRPC grows a receiving array itself, and client_metadata is given its
// entries by GrpcSendInitialMetadata.
grpc_metadata_array* NewMetadataArray() {
  auto* array = static_cast<grpc_metadata_array*>(gpr_malloc(sizeof(grpc_metadata_array)));
  if (array != nullptr) grpc_metadata_array_init(array);
  return array;
}

// For arrays that gRPC filled: only the storage is released, because the key and value slices of
// received metadata belong to the call. Entries built on this side need ResetClientMetadata
// instead, which also drops the slices.
void FreeReceivedArray(grpc_metadata_array* array) {
  if (array == nullptr) return;
  if (array->metadata != nullptr) grpc_metadata_array_destroy(array);
  gpr_free(array);
}

}  // namespace

// GRPC_CALL_OK is not listed, so it yields the empty string just as an unknown code does; the text
// is meaningful only for a start that was refused.
std::string GetCallError(grpc_call_error error) {
  switch (error) {
    case GRPC_CALL_ERROR:
      return "GRPC_CALL_ERROR";
    case GRPC_CALL_ERROR_NOT_ON_SERVER:
      return "GRPC_CALL_ERROR_NOT_ON_SERVER";
    case GRPC_CALL_ERROR_NOT_ON_CLIENT:
      return "GRPC_CALL_ERROR_NOT_ON_CLIENT";
    case GRPC_CALL_ERROR_ALREADY_ACCEPTED:
      return "GRPC_CALL_ERROR_ALREADY_ACCEPTED";
    case GRPC_CALL_ERROR_ALREADY_INVOKED:
      return "GRPC_CALL_ERROR_ALREADY_INVOKED";
    case GRPC_CALL_ERROR_NOT_INVOKED:
      return "GRPC_CALL_ERROR_NOT_INVOKED";
    case GRPC_CALL_ERROR_ALREADY_FINISHED:
      return "GRPC_CALL_ERROR_ALREADY_FINISHED";
    case GRPC_CALL_ERROR_TOO_MANY_OPERATIONS:
      return "GRPC_CALL_ERROR_TOO_MANY_OPERATIONS";
    case GRPC_CALL_ERROR_INVALID_FLAGS:
      return "GRPC_CALL_ERROR_INVALID_FLAGS";
    case GRPC_CALL_ERROR_INVALID_METADATA:
      return "GRPC_CALL_ERROR_INVALID_METADATA";
    case GRPC_CALL_ERROR_INVALID_MESSAGE:
      return "GRPC_CALL_ERROR_INVALID_MESSAGE";
    case GRPC_CALL_ERROR_NOT_SERVER_COMPLETION_QUEUE:
      return "GRPC_CALL_ERROR_NOT_SERVER_COMPLETION_QUEUE";
    case GRPC_CALL_ERROR_BATCH_TOO_BIG:
      return "GRPC_CALL_ERROR_BATCH_TOO_BIG";
    default:
      return "";
  }
}

// Returns 0 on success and 1 on failure. The bytes are copied into the slice, so the caller may
// free or reuse `data` as soon as this returns.
int MessagePacker(grpc_byte_buffer** out, unsigned char* data, unsigned int len) {
  grpc_slice slice = grpc_slice_from_copied_buffer(reinterpret_cast<const char*>(data), len);
  *out = grpc_raw_byte_buffer_create(&slice, 1);
  grpc_slice_unref(slice);  // the buffer holds its own reference
  return *out == nullptr ? 1 : 0;
}

// Joins the slices of a message into one contiguous block and returns its length. The block comes
// from realloc, so the caller releases it with free. A NULL buffer, an unreadable one, an empty
// message and a failed allocation all give 0 with *data NULL.
int MessageUnpacker(grpc_byte_buffer* buffer, unsigned char** data) {
  *data = nullptr;
  grpc_byte_buffer_reader reader;
  if (buffer == nullptr || !grpc_byte_buffer_reader_init(&reader, buffer)) return 0;
  unsigned char* block = nullptr;
  size_t total = 0;
  grpc_slice slice;
  bool failed = false;
  // The block grows slice by slice: slices of 5 and 3 bytes give a realloc to 5, then one to 8
  // with the second copy starting at offset 5.
  while (!failed && grpc_byte_buffer_reader_next(&reader, &slice) != 0) {
    size_t len = GRPC_SLICE_LENGTH(slice);
    // An empty slice is skipped because a realloc to size 0 may free the block or return NULL,
    // which would look like a failed allocation.
    if (len != 0) {
      auto* grown = static_cast<unsigned char*>(realloc(block, total + len));
      // A failed realloc leaves the old block allocated, so `block` is kept and freed after the
      // loop. The result goes into `grown` first so that this pointer is not lost.
      if (grown == nullptr) {
        failed = true;
      } else {
        block = grown;
        memcpy(block + total, GRPC_SLICE_START_PTR(slice), len);
        total += len;
      }
    }
    // The reader returned a reference with the slice, so it is dropped on the failing pass too.
    grpc_slice_unref(slice);
  }
  grpc_byte_buffer_reader_destroy(&reader);
  if (failed || total == 0) {
    free(block);
    return 0;
  }
  *data = block;
  return static_cast<int>(total);
}

void DestroyMetadataMap(MetadataMap* map) {
  if (map == nullptr) return;
  map->clear();
  delete map;
}

// The adders and the waits depend on what is set up here: `maxOps` bounds the size of a batch, and
// `deadline` limits both the call itself and the synchronous waits for its completions. With
// ownsBuffers set, the destructor destroys the request and reply buffers; otherwise they are left
// to the caller.
GrpcCall::GrpcCall(grpc_channel* channel, grpc_completion_queue* cq, const char* method,
                   const char* host, gpr_timespec& deadline, bool ownsBuffers, int maxOps)
    : ownsBuffers(ownsBuffers),
      channel(channel),
      cq(cq),
      deadline(deadline),
      method(method),
      statusDetails(grpc_empty_slice()),
      maxOps(maxOps) {
  // Without a channel no call is created, but construction goes on; StartBatch then answers
  // GRPC_CALL_ERROR and GrpcCallCancel returns 1.
  if (this->channel != nullptr) {
    grpc_slice methodSlice = grpc_slice_from_copied_string(method);
    // Built even for a NULL host so that it can be released unconditionally below. gRPC itself is
    // given NULL in that case, which selects the channel's default authority.
    grpc_slice hostSlice = grpc_slice_from_copied_string(host != nullptr ? host : "");
    call =
        grpc_channel_create_call(this->channel, nullptr, GRPC_PROPAGATE_DEFAULTS, cq, methodSlice,
                                 host != nullptr ? &hostSlice : nullptr, deadline, nullptr);
    grpc_slice_unref(hostSlice);
    grpc_slice_unref(methodSlice);
  }
  if (call != nullptr) {
    Log()->TraceGrpc("%s:GRPC call for RPC: %s to host %s created Successfully", __func__, method,
                     HostText(host));
  } else {
    Log()->TraceGrpc("%s:GRPC call creation for RPC: %s to host %s Failed", __func__, method,
                     HostText(host));
  }

  // A zero or negative maxOps gives an empty array, which is harmless to the adders because
  // HasRoomForOp then refuses the first operation.
  grpcOps = new (std::nothrow) grpc_op[maxOps > 0 ? maxOps : 0]();
  if (grpcOps == nullptr) {
    Log()->TraceGrpc("%s: Grpc ops allocation for RPC: %s failed", __func__, method);
    KWM_ASSERT(grpcOps != nullptr);
  }
  metadataMap = new (std::nothrow) MetadataMap;
  if (metadataMap == nullptr) {
    Log()->TraceGrpc("%s: Grpc metadatamap allocation failed for RPC: %s", __func__, method);
    KWM_ASSERT(metadataMap != nullptr);
  }
  client_metadata = NewMetadataArray();
  if (client_metadata == nullptr) {
    Log()->TraceGrpc("%s: Grpc client_metadata allocation failed for RPC: %s", __func__, method);
    KWM_ASSERT(client_metadata != nullptr);
  }
  initial_metadata = NewMetadataArray();
  if (initial_metadata == nullptr) {
    Log()->TraceGrpc("%s: Grpc initial metadata allocation failed for RPC: %s", __func__, method);
    KWM_ASSERT(initial_metadata != nullptr);
  }
  trailing_metadata = NewMetadataArray();
  if (trailing_metadata == nullptr) {
    Log()->TraceGrpc("%s: Grpc trailing metadata allocation failed for RPC: %s", __func__, method);
    KWM_ASSERT(trailing_metadata != nullptr);
  }

  // Last, so that a refused call still has its grpc_call, destroyed without ever starting.
  blocked = ProtoDescManager::GetInstance()->IncrRefCount(this->method, &countedPackages) != 0;
}

// The order matters: an unfinished batch has to be drained before the metadata arrays, the status
// details and the buffers are released, since gRPC may still write to them.
GrpcCall::~GrpcCall() {
  Log()->TraceGrpc("%s: Invoking destructor", __func__);
  // A blocked call was refused its count by IncrRefCount, so it has none to give back.
  if (!blocked) ProtoDescManager::GetInstance()->DecrRefCount(method, countedPackages);
  if (call != nullptr) {
    if (unfinishedTag != nullptr) {
      // A synchronous wait gave up before its batch completed: end the call and take that
      // completion, since gRPC writes into the outputs below until it is delivered.
      grpc_call_cancel(call, nullptr);
      // The cancel makes the batch finish early, which is why waiting without a deadline is
      // acceptable here. The queue must still exist at this point, so it has to outlive the call
      // object.
      grpc_completion_queue_pluck(cq, unfinishedTag, gpr_inf_future(GPR_CLOCK_REALTIME), nullptr);
    }
    grpc_call_unref(call);
  }
  grpc_slice_unref(statusDetails);
  delete[] grpcOps;
  DestroyMetadataMap(metadataMap);
  FreeReceivedArray(initial_metadata);
  FreeReceivedArray(trailing_metadata);
  // Releases the slices and the entry storage but leaves the array struct, which the next line
  // frees.
  ResetClientMetadata();
  gpr_free(client_metadata);
  if (ownsBuffers) {
    if (requestBuffer != nullptr) grpc_byte_buffer_destroy(requestBuffer);
    if (replyBuffer != nullptr) grpc_byte_buffer_destroy(replyBuffer);
  }
}

// ---- Resets and helpers ----

void GrpcCall::ResetReceivedArray(grpc_metadata_array* array) {
  // Frees the storage of an earlier batch and re-initialises the struct, so that gRPC starts from
  // count and capacity 0. Must not run while a batch that fills this array is outstanding.
  if (array->metadata != nullptr) grpc_metadata_array_destroy(array);
  grpc_metadata_array_init(array);
}

// The key and value slices were created by GrpcSendInitialMetadata, so their references are
// dropped one by one before the gpr_malloc storage goes. The final init makes a repeated call
// harmless: count is 0 and gpr_free gets NULL.
void GrpcCall::ResetClientMetadata() {
  if (client_metadata == nullptr) return;
  for (size_t i = 0; i < client_metadata->count; ++i) {
    grpc_slice_unref(client_metadata->metadata[i].key);
    grpc_slice_unref(client_metadata->metadata[i].value);
  }
  gpr_free(client_metadata->metadata);
  grpc_metadata_array_init(client_metadata);
}

// With maxOps 6, opCount values 0 to 5 pass and 6 is refused. `adder` is the name of the calling
// method, for the trace.
bool GrpcCall::HasRoomForOp(const char* adder) {
  if (opCount < maxOps) return true;
  Log()->TraceGrpc("%s:Total operation count exceeded for RPC: %s", adder, method.c_str());
  return false;
}

// Does no bounds check, so the adder must have asked HasRoomForOp first. The slot is zeroed
// because slots are reused from batch to batch, and gRPC requires the flags and reserved fields an
// operation does not use to be 0.
grpc_op* GrpcCall::NextOp(grpc_op_type type) {
  grpc_op* op = &grpcOps[opCount++];
  memset(op, 0, sizeof(*op));
  op->op = type;
  return op;
}

grpc_call_error GrpcCall::StartBatch(void* tag, void* reserved) {
  // No tag is handed off here, so no completion will arrive for it; the stored error lets
  // GetStartFailure describe the failure later.
  if (call == nullptr) return lastStartError = GRPC_CALL_ERROR;
  // The result is stored, and every member the start needs read, before the hand-off: once a
  // batch is started, another thread may own this object.
  lastStartError = GRPC_CALL_OK;
  grpc_call* started = call;
  grpc_op* ops = grpcOps;
  const size_t count = static_cast<size_t>(opCount);
  HandOffTag(tag);
  grpc_call_error error = grpc_call_start_batch(started, ops, count, tag, reserved);
  // Writing the member is allowed only on refusal: a refused batch posts no completion, so no
  // other thread can have taken the object through it.
  if (error != GRPC_CALL_OK) lastStartError = error;
  return error;
}

// Only requests cancellation. A batch already started still delivers its completion, which must be
// taken from the queue as usual.
int GrpcCall::GrpcCallCancel() {
  if (call == nullptr) return 1;
  grpc_call_cancel(call, nullptr);
  return 0;
}

// For starts that return 1 without filling in a status, such as a refused read or finish. Call it
// only after a refusal: after an accepted start the stored code is GRPC_CALL_OK, whose text is
// empty.
void GrpcCall::GetStartFailure(grpc_status_code& status, char** details) {
  ReportRefusedStart(__func__, lastStartError, status, details);
}

grpc_event* GrpcCall::WaitForCompletion(void* tag, const char* operation) {
  // Allocated before the pluck, so that running out of memory cannot lose an event already taken
  // off the queue. The returned record is released with delete.
  grpc_event* ev = new (std::nothrow) grpc_event;
  if (ev == nullptr) {
    Log()->TraceGrpc("%s: Memory allocation for ev object failed for RPC %s", operation,
                     method.c_str());
    unfinishedTag = tag;  // the completion stays on the queue
    return nullptr;
  }
  *ev = grpc_completion_queue_pluck(cq, tag, deadline, nullptr);
  // After a timeout the batch is still running; a shut-down queue has delivered it already.
  if (ev->type == GRPC_QUEUE_TIMEOUT) unfinishedTag = tag;
  return ev;
}

void GrpcCall::ReportRefusedStart(const char* operation, grpc_call_error error,
                                  grpc_status_code& status, char** details) {
  // The caller gets this array as the details and releases it with delete[]. snprintf cuts a long
  // method name so that the text and its NUL fit in 256 bytes.
  char* text = new (std::nothrow) char[kCallErrorDetailsSize];
  if (text == nullptr) {
    Log()->TraceGrpc("%s: Memory allocation for reporting call error failed for RPC %s", operation,
                     method.c_str());
    KWM_ASSERT(text != nullptr);
  }
  snprintf(text, kCallErrorDetailsSize, "Call Invocation for RPC %s failed due to %s",
           method.c_str(), GetCallError(error).c_str());
  *details = text;
  status = GRPC_STATUS_UNAVAILABLE;
}

// ---- Operation adders ----

void GrpcCall::MakeMetadataMap(MetadataMap* metadata) {
  // Merges into the object's own map, which is emptied only by the destructor, so entries given
  // for an earlier batch are sent again with a later one.
  for (const auto& entry : *metadata) metadataMap->insert(entry);
}

// `clientId` must not be NULL, since its text is copied. On failure no operation is queued.
int GrpcCall::GrpcSendInitialMetadata(const char* clientId, MetadataMap* metadata) {
  if (!HasRoomForOp(__func__)) return 1;
  // Releases the entries of an earlier batch, which must have completed, because gRPC reads them
  // until then.
  ResetClientMetadata();
  size_t count = 1;
  if (metadata != nullptr) {
    MakeMetadataMap(metadata);
    // Counted from the merged map rather than the argument, since the loop below walks the merged
    // map: two entries there plus client-id give 3, filling slots 0 to 2.
    count += metadataMap->size();
  }
  auto* entries = static_cast<grpc_metadata*>(gpr_malloc(count * sizeof(grpc_metadata)));
  if (entries == nullptr) {
    Log()->TraceGrpc("%s:Memory allocation for Metadata failed for RPC: %s", __func__,
                     method.c_str());
    return 1;
  }
  memset(entries, 0, count * sizeof(grpc_metadata));
  entries[0].key = grpc_slice_from_copied_string("client-id");
  entries[0].value = grpc_slice_from_copied_string(clientId);
  Log()->TraceGrpc("%s: client-id metadata for RPC: %s is %s", __func__, method.c_str(), clientId);
  if (metadata != nullptr) {
    size_t i = 1;
    for (const auto& entry : *metadataMap) {
      // Pointer and size are used instead of C strings, so a binary value with embedded zero bytes
      // survives whole.
      entries[i].key = grpc_slice_from_copied_buffer(entry.first.data(), entry.first.size());
      entries[i].value = grpc_slice_from_copied_buffer(entry.second.data(), entry.second.size());
      ++i;
    }
  }
  // client_metadata takes over the entries here. The operation only borrows them, and
  // ResetClientMetadata later frees them by this count.
  client_metadata->metadata = entries;
  client_metadata->count = count;
  client_metadata->capacity = count;

  grpc_op* op = NextOp(GRPC_OP_SEND_INITIAL_METADATA);
  op->data.send_initial_metadata.count = count;
  op->data.send_initial_metadata.metadata = entries;
  return 0;
}

int GrpcCall::GrpcSendMessage() {
  if (!HasRoomForOp(__func__)) return 1;
  if (requestBuffer == nullptr) {
    Log()->TraceGrpc("%s:Request Buffer is NULL for RPC: %s", __func__, method.c_str());
    return 1;
  }
  // The operation borrows the buffer and adds no reference, so requestBuffer must stay alive until
  // the batch completes.
  NextOp(GRPC_OP_SEND_MESSAGE)->data.send_message.send_message = requestBuffer;
  return 0;
}

int GrpcCall::GrpcSendCloseFromClient() {
  if (!HasRoomForOp(__func__)) return 1;
  // Half-closes the stream after the single request message; the server may still send replies.
  NextOp(GRPC_OP_SEND_CLOSE_FROM_CLIENT);
  return 0;
}

int GrpcCall::GrpcRecvInitialMetadata() {
  if (!HasRoomForOp(__func__)) return 1;
  // gRPC fills the member array when the batch completes; its contents mean nothing before then.
  NextOp(GRPC_OP_RECV_INITIAL_METADATA)->data.recv_initial_metadata.recv_initial_metadata =
      initial_metadata;
  return 0;
}

int GrpcCall::GrpcRecvMessage() {
  if (!HasRoomForOp(__func__)) return 1;
  // A reply nobody passed on would be lost with the pointer that gRPC overwrites.
  if (ownsBuffers) DestroyReplyBuffer();
  // gRPC stores a new buffer pointer into the member itself, so the object must stay in place
  // until completion. The pointer is NULL when the server has no further message.
  NextOp(GRPC_OP_RECV_MESSAGE)->data.recv_message.recv_message = &replyBuffer;
  return 0;
}

int GrpcCall::GrpcRecvStatusOnClient() {
  if (!HasRoomForOp(__func__)) return 1;
  // gRPC writes to three members on completion: the trailing metadata, the status code and the
  // details slice. It accepts this operation only once per call.
  grpc_op* op = NextOp(GRPC_OP_RECV_STATUS_ON_CLIENT);
  op->data.recv_status_on_client.trailing_metadata = trailing_metadata;
  op->data.recv_status_on_client.status = &status;
  op->data.recv_status_on_client.status_details = &statusDetails;
  return 0;
}

// ---- Request and reply bytes ----

int GrpcCall::GrpcMessagePack(unsigned char* data, unsigned int len) {
  // A buffer the object does not own is merely forgotten, not destroyed. Clearing the pointer next
  // ensures that a failed pack leaves no stale request to send.
  if (ownsBuffers && requestBuffer != nullptr) grpc_byte_buffer_destroy(requestBuffer);
  requestBuffer = nullptr;
  // A zero-length message is legitimate: a protobuf message with only default values serialises to
  // no bytes. A buffer without slices is still non-NULL, so GrpcSendMessage accepts it.
  if (len == 0) {
    Log()->TraceGrpc("%s:GRPC byte buffer is empty for RPC: %s", __func__, method.c_str());
    requestBuffer = grpc_raw_byte_buffer_create(nullptr, 0);
    return 0;
  }
  if (MessagePacker(&requestBuffer, data, len) != 0) {
    Log()->TraceGrpc("%s:GRPC byte buffer creation for RPC: %s Failed", __func__, method.c_str());
    return 1;
  }
  Log()->TraceGrpc("%s:GRPC byte buffer for RPC: %s created Successfully", __func__,
                   method.c_str());
  return 0;
}

int GrpcCall::GrpcMessageUnpack(unsigned char** data) {
  // With no reply or an empty one the result is 0 and *data keeps the value the caller gave it, so
  // go by the length, not the pointer. The reply buffer itself stays in place.
  if (replyBuffer != nullptr && grpc_byte_buffer_length(replyBuffer) != 0) {
    return MessageUnpacker(replyBuffer, data);
  }
  Log()->TraceGrpc("%s:GRPC receive byte is NULL for RPC: %s", __func__, method.c_str());
  return 0;
}

void GrpcCall::DestroyReplyBuffer() {
  // Does not look at ownsBuffers; that decision is the caller's. The pointer is cleared so that
  // neither the destructor nor the next read destroys the buffer again.
  if (replyBuffer == nullptr) return;
  grpc_byte_buffer_destroy(replyBuffer);
  replyBuffer = nullptr;
}

// ---- Status ----

void GrpcCall::GetClientStatus(grpc_status_code& status, char** details) {
  // The member is filled when the batch that asked for the status completes, so an asynchronous
  // caller must take that completion first. The details are a copy owned by the caller, or NULL
  // when no status was requested.
  status = this->status;
  if (!statusRequested) {
    *details = nullptr;
    return;
  }
  *details = CopyDetails(reinterpret_cast<const char*>(GRPC_SLICE_START_PTR(statusDetails)),
                         GRPC_SLICE_LENGTH(statusDetails));
}

void GrpcCall::ProcessGrpcCallFailure(grpc_status_code& status, char** details,
                                      std::string& errText) {
  // For a completion that arrived with success 0: the status member is not consulted, and a fixed
  // code and text are reported instead.
  status = GRPC_STATUS_UNKNOWN;
  *details = CopyDetails(kSuccessFailure);
  errText = std::string(kSuccessFailure) + " for RPC " + method;
}

void GrpcCall::ProcessGrpcOpError(grpc_event* ev, grpc_status_code& status, char** details,
                                  std::string& errText) {
  // Expects an event that is not GRPC_OP_COMPLETE. A timeout means the wait reached the deadline;
  // the remaining type is a queue that has been shut down.
  if (ev->type == GRPC_QUEUE_TIMEOUT) {
    status = GRPC_STATUS_DEADLINE_EXCEEDED;
    *details = CopyDetails("RPC timed out");
    errText = "GRPC unary call for RPC " + method + " timed out";
  } else {
    status = GRPC_STATUS_UNKNOWN;
    *details = CopyDetails("Daemon shutting down");
    errText = "GRPC unary call for RPC " + method + "failed due to daemon shutdown";
  }
}

// ---- Batches ----

int GrpcCall::GrpcCallInit(void* tag, grpc_event** ev, grpc_byte_buffer* request,
                           const char* clientId, bool async, grpc_status_code& status,
                           char** details, MetadataMap* metadata, void* reserved) {
  // With ownsBuffers set the object takes over `request` and the destructor destroys it; otherwise
  // the caller keeps it alive until the batch completes.
  requestBuffer = request;
  return StartInitBatch(tag, ev, clientId, async, status, details, metadata, reserved);
}

int GrpcCall::GrpcCallInit(void* tag, grpc_event** ev, unsigned char* data, unsigned int len,
                           const char* clientId, bool async, grpc_status_code& status,
                           char** details, MetadataMap* metadata, void* reserved) {
  GrpcMessagePack(data, len);  // a failure leaves no request, which GrpcSendMessage reports
  return StartInitBatch(tag, ev, clientId, async, status, details, metadata, reserved);
}

int GrpcCall::StartInitBatch(void* tag, grpc_event** ev, const char* clientId, bool async,
                             grpc_status_code& status, char** details, MetadataMap* metadata,
                             void* reserved) {
  // Spelled out so that traces name the public method rather than this helper.
  const char* operation = "GrpcCallInit";
  ResetReceivedArray(initial_metadata);
  ResetReceivedArray(trailing_metadata);
  *details = nullptr;
  status = GRPC_STATUS_UNKNOWN;
  *ev = nullptr;
  // Refills the operation array from slot 0; the batch needs room for four operations.
  opCount = 0;
  // Stops at the first adder that fails. Nothing has been started then, so the caller gets 1 with
  // status UNKNOWN, NULL details and no event.
  if (GrpcSendInitialMetadata(clientId, metadata) != 0 || GrpcSendMessage() != 0 ||
      GrpcSendCloseFromClient() != 0 || GrpcRecvInitialMetadata() != 0) {
    return 1;
  }
  // An asynchronous start reports OK as soon as it is accepted. The receiver may live in an
  // object that the thread taking the completion frees, so it is written before the start (a
  // refused start overwrites it below).
  if (async) status = GRPC_STATUS_OK;
  grpc_call_error error = StartBatch(tag, reserved);
  if (error != GRPC_CALL_OK) {
    Log()->TraceGrpc(
        "%s: GRPC call start batch to receive initial metadata failed for RPC: %s with Error: %s",
        operation, method.c_str(), GetCallError(error).c_str());
    ReportRefusedStart(operation, error, status, details);
    return 1;
  }
  // Another thread may already own the completion: neither a member nor a receiver is touched
  // from here.
  if (async) return 0;
  *ev = WaitForCompletion(tag, operation);
  if (*ev == nullptr) return 1;
  // On success the event stays in *ev for the caller to delete; the failure paths below delete it
  // and clear the pointer.
  if ((*ev)->type == GRPC_OP_COMPLETE && (*ev)->success != 0) {
    status = GRPC_STATUS_OK;
    return 0;
  }
  if ((*ev)->type == GRPC_OP_COMPLETE) {
    Log()->TraceGrpc("%s: %s for %s", operation, kSuccessFailure, method.c_str());
  } else {
    Log()->TraceGrpc(
        "%s:GRPC completion queue pluck failed while waiting for receive initial metadata to "
        "complete for RPC: %s",
        operation, method.c_str());
  }
  delete *ev;
  *ev = nullptr;
  return 1;
}

int GrpcCall::StartReadBatch(void* tag, grpc_event** ev, bool async, void* reserved) {
  const char* operation = "GrpcCallRead";
  // Drops the initial metadata received by the init batch, so a caller that wants it must read it
  // before the first read.
  ResetReceivedArray(initial_metadata);
  // An asynchronous caller's event pointer is left untouched, here and after the start.
  if (!async) *ev = nullptr;
  opCount = 0;
  if (GrpcRecvMessage() != 0) return 1;
  grpc_call_error error = StartBatch(tag, reserved);
  if (error != GRPC_CALL_OK) {
    Log()->TraceGrpc(
        "%s: GRPC call start batch to receive message failed for RPC: %s with "
        "Error: %s",
        operation, method.c_str(), GetCallError(error).c_str());
    return 1;
  }
  if (async) return 0;  // no member is touched from here
  *ev = WaitForCompletion(tag, operation);
  if (*ev == nullptr) return 1;
  // Success does not imply a message: at the end of the stream gRPC completes the read with
  // replyBuffer NULL.
  if ((*ev)->type == GRPC_OP_COMPLETE && (*ev)->success != 0) return 0;
  if ((*ev)->type == GRPC_OP_COMPLETE) {
    Log()->TraceGrpc("%s: %s for %s", operation, kSuccessFailure, method.c_str());
  } else {
    Log()->TraceGrpc(
        "%s:GRPC completion queue pluck failed while waiting "
        "for receive message to complete for RPC: %s",
        operation, method.c_str());
  }
  delete *ev;
  *ev = nullptr;
  return 1;
}

int GrpcCall::GrpcCallRead(void* tag, grpc_event** ev, grpc_byte_buffer** reply, bool async,
                           void* reserved) {
  if (StartReadBatch(tag, ev, async, reserved) != 0) return 1;
  // Hands out the member pointer, not a copy. When the object owns its buffers, the next read
  // destroys this one, so the caller must be done with it by then.
  if (!async) *reply = replyBuffer;
  return 0;
}

int GrpcCall::GrpcCallRead(void* tag, grpc_event** ev, unsigned char** data, unsigned int& len,
                           bool async, void* reserved) {
  if (StartReadBatch(tag, ev, async, reserved) != 0) return 1;
  // An asynchronous read sets neither `data` nor `len`: the bytes can be unpacked from replyBuffer
  // only after the completion has been taken.
  if (!async) len = static_cast<unsigned int>(GrpcMessageUnpack(data));
  return 0;
}

int GrpcCall::GrpcCallFinish(void* tag, grpc_event** ev, grpc_status_code& status, char** details,
                             bool async, void* reserved) {
  ResetReceivedArray(trailing_metadata);
  if (!async) *ev = nullptr;
  opCount = 0;
  if (GrpcRecvStatusOnClient() != 0) return 1;
  // Set before the start, because after an accepted asynchronous start the object may belong to
  // another thread. A refusal takes it back below, so GetClientStatus does not present details
  // that were never received.
  statusRequested = true;
  grpc_call_error error = StartBatch(tag, reserved);
  if (error != GRPC_CALL_OK) {
    statusRequested = false;
    Log()->TraceGrpc("%s: GRPC call start batch to receive status on client failed for RPC: %s",
                     __func__, method.c_str());
    return 1;
  }
  if (async) return 0;  // no member is touched from here
  *ev = WaitForCompletion(tag, __func__);
  if (*ev == nullptr) return 1;
  std::string errText;
  if ((*ev)->type != GRPC_OP_COMPLETE) {
    ProcessGrpcOpError(*ev, status, details, errText);
    Log()->TraceGrpc("%s: %s", __func__, errText.c_str());
    return 1;  // the event record is the caller's
  }
  if ((*ev)->success == 0) {
    ProcessGrpcCallFailure(status, details, errText);
    Log()->TraceGrpc("%s: %s", __func__, errText.c_str());
    delete *ev;
    *ev = nullptr;
    return 1;
  }
  // Returning 0 means that a status was received, not that the RPC succeeded: a server's NOT_FOUND
  // arrives this way, in `status`.
  GetClientStatus(status, details);
  return 0;
}

int GrpcCall::GrpcUnaryCall(void* tag, grpc_event** ev, unsigned char* data, unsigned int len,
                            unsigned char** reply, unsigned int& replyLen, const char* clientId,
                            grpc_status_code& status, char** details, MetadataMap* metadata,
                            void* reserved) {
  ResetReceivedArray(initial_metadata);
  ResetReceivedArray(trailing_metadata);
  status = GRPC_STATUS_UNKNOWN;
  *ev = nullptr;
  GrpcMessagePack(data, len);  // a failure leaves no request, which GrpcSendMessage reports
  // Six operations go into the one batch, so maxOps must be at least 6; with 5,
  // GrpcRecvStatusOnClient is refused and nothing is started.
  if (GrpcSendInitialMetadata(clientId, metadata) != 0 || GrpcSendMessage() != 0 ||
      GrpcSendCloseFromClient() != 0 || GrpcRecvInitialMetadata() != 0 || GrpcRecvMessage() != 0 ||
      GrpcRecvStatusOnClient() != 0) {
    return 1;
  }
  statusRequested = true;
  grpc_call_error error = StartBatch(tag, reserved);
  if (error != GRPC_CALL_OK) {
    statusRequested = false;
    Log()->TraceGrpc("%s: GRPC call start batch for a unary call failed for RPC: %swith Error: %s",
                     __func__, method.c_str(), GetCallError(error).c_str());
    ReportRefusedStart(__func__, error, status, details);
    return 1;
  }
  *ev = WaitForCompletion(tag, __func__);
  if (*ev == nullptr) return 1;
  std::string errText;
  // From here on a failed call leaves the event in *ev for the caller to delete, whether the wait
  // timed out, the queue was shut down or the batch reported success 0.
  if ((*ev)->type != GRPC_OP_COMPLETE) {
    ProcessGrpcOpError(*ev, status, details, errText);
    Log()->TraceGrpc("%s: %s", __func__, errText.c_str());
    return 1;
  }
  if ((*ev)->success == 0) {
    ProcessGrpcCallFailure(status, details, errText);
    Log()->TraceGrpc("%s: %s", __func__, errText.c_str());
    return 1;
  }
  GetClientStatus(status, details);
  // When the server ends the RPC with an error and no message, replyLen is 0 and *reply is not
  // written; the outcome is in `status`.
  replyLen = static_cast<unsigned int>(GrpcMessageUnpack(reply));
  return 0;
}
