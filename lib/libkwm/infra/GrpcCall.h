// One outbound gRPC call from the library to a service daemon over a Movi channel, wrapping the
// gRPC C core's batch interface: it creates the grpc_call, fills an array of operations for each
// batch, starts the batch on the call's completion queue and, for a synchronous batch, plucks the
// completion itself. It holds a reference on the call's API package in the registry for its
// whole life, so a package that is being replaced refuses the call, and a package that running
// calls use is not replaced.
//
// Owned by its creator: a local of the Thrift unary path, a stream tag on the Thrift stream path,
// a call tag on the proxy path. Not thread-safe: one thread drives a call at a time, and the
// object must outlive the event of its last started batch. After an asynchronous start the
// completion may be taken (and the object deleted) by another thread at once, so an operation
// touches no member once its asynchronous batch was started.
//
// Queues: a synchronous batch plucks `cq`, so it needs a queue made for pluck (the Thrift unary
// queue); the stream and proxy queues are made for next and take asynchronous batches only.
// `reserved` goes to grpc_call_start_batch unchanged; gRPC accepts only NULL.
//
// Ownership of what the operations hand out: status details (char** details) are array-new
// blocks freed by the receiver with delete[]; message blocks (unsigned char** data/reply) are
// malloc'ed and freed with free(); event records (grpc_event** ev) are new'ed and freed with
// delete. The byte buffer handed out by the byte-buffer GrpcCallRead is the call's own.
#pragma once

#include <grpc/byte_buffer.h>
#include <grpc/grpc.h>
#include <grpc/support/time.h>

#include <map>
#include <string>

#include "libkwm/infra/ProtoDescManager.h"

// Metadata keys and values sent with a call after "client-id", in ascending key order.
typedef std::map<std::string, std::string> MetadataMap;

// The details of a call refused because its package is being replaced.
constexpr char kGrpcCallBlockedText[] = "RPC blocked as RegisterService RPC is invoked";
// The same for a streaming call.
constexpr char kStreamCallBlockedText[] = "RPC call is blocked as RegisterService RPC is invoked";

// The name of a gRPC call error code ("GRPC_CALL_ERROR_TOO_MANY_OPERATIONS" for 8); the empty
// string for 0 and for codes without a name here.
std::string GetCallError(grpc_call_error error);

// *out := a raw byte buffer of one slice holding a copy of `len` bytes of `data`. Returns 1
// when no buffer came back, else 0. The caller owns the buffer.
int MessagePacker(grpc_byte_buffer** out, unsigned char* data, unsigned int len);

// *data := NULL, then the bytes of every slice of `buffer` in order, gathered in one malloc'ed
// block (the caller frees it). Returns the total length, or 0 with no block when an allocation
// fails or the buffer yields no bytes.
int MessageUnpacker(grpc_byte_buffer* buffer, unsigned char** data);

// Empties and deletes a map; NULL is allowed.
void DestroyMetadataMap(MetadataMap* map);

class GrpcCall {
 public:
  // `method` is the RPC path ("/" package "." service "/" method) and the key of the package
  // reference; `host` goes to gRPC unchanged and may be NULL; `deadline` is given to gRPC and is
  // the wait limit of synchronous batches. A failed grpc_call creation (or a NULL channel) is
  // only traced: every batch on such an object then fails like a refused start.
  GrpcCall(grpc_channel* channel, grpc_completion_queue* cq, const char* method, const char* host,
           gpr_timespec& deadline, bool ownsBuffers, int maxOps);
  ~GrpcCall();

  GrpcCall(const GrpcCall&) = delete;
  GrpcCall& operator=(const GrpcCall&) = delete;

  // Batches: 0 success, 1 failure. With `async` the batch returns once started and its event
  // carries `tag` on `cq`; otherwise the batch plucks `tag` from `cq` until `deadline`.

  // Sends the initial metadata ("client-id" then `metadata`), the request and the close, and
  // receives the daemon's initial metadata. The request is `request` (not owned unless the call
  // owns its buffers) or the protobuf bytes `data`/`len`.
  int GrpcCallInit(void* tag, grpc_event** ev, grpc_byte_buffer* request, const char* clientId,
                   bool async, grpc_status_code& status, char** details, MetadataMap* metadata,
                   void* reserved);
  int GrpcCallInit(void* tag, grpc_event** ev, unsigned char* data, unsigned int len,
                   const char* clientId, bool async, grpc_status_code& status, char** details,
                   MetadataMap* metadata, void* reserved);
  // Receives one message: *reply := the call's reply buffer (NULL at the end of the stream), or
  // `len` := the length of the malloc'ed copy stored in *data (0, *data untouched, when the
  // daemon sent no bytes).
  int GrpcCallRead(void* tag, grpc_event** ev, grpc_byte_buffer** reply, bool async,
                   void* reserved);
  int GrpcCallRead(void* tag, grpc_event** ev, unsigned char** data, unsigned int& len, bool async,
                   void* reserved);
  // Receives the status and trailing metadata.
  int GrpcCallFinish(void* tag, grpc_event** ev, grpc_status_code& status, char** details,
                     bool async, void* reserved);
  // A whole unary call in one synchronous batch. Returns 0 whenever the batch completed, whatever
  // status the daemon sent. After a failure, *ev non-NULL means an event came back and `status`
  // and *details describe it; *ev NULL means the call never reached the wait.
  int GrpcUnaryCall(void* tag, grpc_event** ev, unsigned char* data, unsigned int len,
                    unsigned char** reply, unsigned int& replyLen, const char* clientId,
                    grpc_status_code& status, char** details, MetadataMap* metadata,
                    void* reserved);

  // Cancels the call: every batch in flight completes at once (a pending read with success 0,
  // the status batch with CANCELLED); the completions still arrive on `cq`. 0 cancelled, 1 no
  // call (its creation failed).
  int GrpcCallCancel();
  // After a batch that gRPC refused to start: status 14 and the array-new "Call Invocation for
  // RPC %s failed due to %s" details of that refusal (the first batch reports its own refusal
  // this way; a read or finish batch leaves it to the caller).
  void GetStartFailure(grpc_status_code& status, char** details);

  // `status` := the received status; *details := a NUL-terminated array-new copy of the received
  // details (empty when the daemon sent none), or NULL while no status was received.
  void GetClientStatus(grpc_status_code& status, char** details);
  // For an event whose success flag is 0: status 2 and its texts.
  void ProcessGrpcCallFailure(grpc_status_code& status, char** details, std::string& errText);
  // For a wait that ended without the batch's completion (timeout: status 4; else status 2).
  void ProcessGrpcOpError(grpc_event* ev, grpc_status_code& status, char** details,
                          std::string& errText);

  // Returns the reply's length and stores a malloc'ed copy of it in *data (the caller frees it),
  // or returns 0 and leaves *data untouched when no message or an empty one was received.
  int GrpcMessageUnpack(unsigned char** data);
  // Makes the request buffer from the bytes (an empty message for `len` 0). 0 success, 1 failure.
  int GrpcMessagePack(unsigned char* data, unsigned int len);

  bool IsGrpcCallBlocked() const { return blocked; }
  const char* GrpcCallMethod() const { return method.c_str(); }
  gpr_timespec GrpcCallDeadline() const { return deadline; }
  grpc_byte_buffer* GetReplyBuffer() const { return replyBuffer; }
  grpc_metadata_array* GetInitialMetadataArray() const { return initial_metadata; }
  grpc_metadata_array* GetTrailingMetadataArray() const { return trailing_metadata; }
  // Destroys the reply buffer when set and clears it; called once a message was passed on.
  void DestroyReplyBuffer();

  // Operation adders: each fills grpcOps[opCount] and returns 0, or returns 1 without change
  // when the op array is full (or what the op needs is missing).
  int GrpcSendInitialMetadata(const char* clientId, MetadataMap* metadata);
  int GrpcSendMessage();
  int GrpcSendCloseFromClient();
  int GrpcRecvInitialMetadata();
  int GrpcRecvMessage();
  int GrpcRecvStatusOnClient();

  // Copies every entry of `metadata` into the call's own map; a key already there keeps its value.
  void MakeMetadataMap(MetadataMap* metadata);

 private:
  // Whether grpcOps has room for one more operation; traces when it has not.
  bool HasRoomForOp(const char* adder);
  grpc_op* NextOp(grpc_op_type type);
  // Empties a metadata array that gRPC filled (its entry array is gRPC's).
  static void ResetReceivedArray(grpc_metadata_array* array);
  // Empties client_metadata, releasing the copied key and value slices.
  void ResetClientMetadata();
  // Starts the filled ops; a call whose creation failed refuses like gRPC would.
  grpc_call_error StartBatch(void* tag, void* reserved);
  // Plucks `tag` into a new event record; NULL when the record cannot be allocated.
  grpc_event* WaitForCompletion(void* tag, const char* operation);
  // The fill of a start refused with `error`: status 14 and the "Call Invocation" details.
  void ReportRefusedStart(const char* operation, grpc_call_error error, grpc_status_code& status,
                          char** details);
  // The first batch of GrpcCallInit after the request buffer was set.
  int StartInitBatch(void* tag, grpc_event** ev, const char* clientId, bool async,
                     grpc_status_code& status, char** details, MetadataMap* metadata,
                     void* reserved);
  // The RECV_MESSAGE batch shared by both forms of GrpcCallRead.
  int StartReadBatch(void* tag, grpc_event** ev, bool async, void* reserved);

  bool ownsBuffers;
  bool blocked = false;
  grpc_channel* channel;      // not owned
  grpc_completion_queue* cq;  // not owned
  grpc_call* call = nullptr;  // owned; NULL when its creation failed
  gpr_timespec deadline;
  std::string method;
  grpc_byte_buffer* requestBuffer = nullptr;        // owned when ownsBuffers
  grpc_byte_buffer* replyBuffer = nullptr;          // owned when ownsBuffers; NULL at end of stream
  grpc_op* grpcOps = nullptr;                       // maxOps zeroed operations
  grpc_metadata_array* client_metadata = nullptr;   // entries hold copied slices (ours)
  grpc_metadata_array* initial_metadata = nullptr;  // filled by gRPC
  grpc_metadata_array* trailing_metadata = nullptr;  // filled by gRPC
  grpc_status_code status = GRPC_STATUS_OK;
  // gRPC 1.51 hands the details over as a slice rather than a char buffer with a capacity.
  grpc_slice statusDetails;
  // Set when a batch holding RECV_STATUS_ON_CLIENT was started: from then on the details slice
  // is gRPC's to fill, and GetClientStatus hands out a text (empty when none came).
  bool statusRequested = false;
  int maxOps;
  int opCount = 0;
  MetadataMap* metadataMap = nullptr;
  // What the admitted IncrRefCount counted; given back unchanged to DecrRefCount.
  package_ref countedPackages;
  // The tag of a synchronous batch whose wait ended before its completion; the destructor
  // cancels the call and takes that completion before freeing what the batch writes into
  // (so `cq` must still exist when such a call is destroyed).
  void* unfinishedTag = nullptr;
  // What gRPC answered the last batch start; GRPC_CALL_ERROR when no start was attempted.
  grpc_call_error lastStartError = GRPC_CALL_ERROR;
};
