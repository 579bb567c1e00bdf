// The server side of one proxied outside gRPC call: the accepted call with its own completion
// queue, the request and reply byte buffers, and the operation array of its server-side
// batches; and moviClientTag, the tag that binds it to the internal call (GrpcCall) and sits in
// the client's tag map (GrpcClientManager) while the call is in flight.
//
// The daemon creates a GrpcToMovi per accepted call; once the call start filed its tag and
// started the internal call, the object belongs to the tag and is deleted with it. One thread
// uses the object at a time: the daemon's until the internal call started, the client's handler
// thread afterwards.
#pragma once

#include <grpc/grpc.h>
#include <grpc/support/time.h>
#include <pthread.h>

#include <deque>
#include <set>
#include <string>
#include <vector>

#include "libkwm/infra/GrpcCall.h"

class GrpcClientManager;
struct grpcMoviCallInfo;
struct moviClientTag;
struct SendTexts;

// The metadata key by which a service daemon asks for compressed replies, and the key by which
// the gRPC runtime takes the compression of the messages an accepted call sends.
constexpr char kMoviCompressionRequestKey[] = "movi-compression-request";
constexpr char kGrpcCompressionRequestKey[] = "grpc-internal-encoding-request";

// Server operations: the last server-side batch built for a tag.
enum GrpcServerOp {
  kServerOpRecvMessage = 2,
  kServerOpSendInitialMetadata = 3,
  kServerOpSendMessage = 4,
  kServerOpSendStatus = 5,
  kServerOpSendError = 6,
};

// Stages of the handler thread's machine: 0 to 2 unary, 3 to 5 server-streaming.
enum GrpcCallStage {
  kStageUnaryFirstBatch = 0,
  kStageUnaryRecvMessage = 1,
  kStageUnaryRecvStatus = 2,
  kStageStreamFirstBatch = 3,
  kStageStreamRecvMessage = 4,
  kStageStreamRecvStatus = 5,
};

class GrpcToMovi {
 public:
  // Takes ownership of `call`, `callCq` (a pluck queue, used by this call alone) and
  // `callDetails` (allocated with new). `method` and `host` are copied. `maxOps` is at least 5
  // (the error batch). A failed allocation of the operation array ends the process.
  GrpcToMovi(grpc_call* call, grpc_completion_queue* callCq, grpc_call_details* callDetails,
             gpr_timespec& deadline, const char* method, const char* host, int maxOps,
             void* reserved);
  // Releases the call first, which cancels the batches still pending on it; takes their
  // completions from `callCq` before anything they write into is freed; then frees the rest.
  ~GrpcToMovi();
  GrpcToMovi(const GrpcToMovi&) = delete;
  GrpcToMovi& operator=(const GrpcToMovi&) = delete;

  void ResetOpCount() { opCount = 0; }
  // Cancels the accepted call: its pending batches complete at once on callCq (the client sees
  // CANCELLED unless its status went out already).
  void Cancel() {
    if (call != nullptr) grpc_call_cancel(call, nullptr);
  }
  const char* GetGrpcCallMethod() const { return method.c_str(); }
  const char* GetGrpcCallHost() const { return host.c_str(); }
  grpc_completion_queue* GetGrpcClientCallCq() const { return callCq; }

  // Starts the batch grpcOps[0, opCount) on the call with `tag` and `reserved`, and keeps `tag`
  // so that the destructor can take the batch's completion. The send operations start every
  // batch through here.
  grpc_call_error StartBatch(void* tag);

  // ---- Send operations towards the outside client ----
  // `tag` is the call's moviClientTag. Each records its batch in the tag's serverOp, adds its
  // operations from entry opCount on and, with `startBatch`, starts grpcOps[0, opCount); with
  // `pluck` it waits for the completion on callCq until `deadline`. 0 done; 1 failed, with the
  // tag's status (14) and message naming the step. What gRPC must read until the batch
  // completes (details, metadata, compression text) is copied into the object and kept until
  // its destructor took the completions.

  // 1 when an entry of `md` has the key "movi-compression-request", else 0.
  static int IsCompressionRequested(const grpc_metadata_array* md);
  // RECV_MESSAGE into recvBuffer.
  int RecvMessage(void* tag, bool startBatch, bool pluck);
  // SEND_INITIAL_METADATA with the entries of `md` (the service daemon's, in order; NULL or
  // empty sends none), "movi-compression-request" rewritten into the runtime's compression key
  // with the configured compression, or dropped when none is configured. `md` is not changed.
  int SendInitialMetadata(void* tag, grpc_metadata_array* md, bool startBatch, bool pluck);
  // SEND_MESSAGE of sendBuffer.
  int SendMessage(void* tag, bool startBatch, bool pluck);
  // SEND_STATUS_FROM_SERVER with the tag's status and message and the entries of `trailing`,
  // then RECV_CLOSE_ON_SERVER; needs two free entries.
  int SendStatus(void* tag, grpc_metadata_array* trailing, bool startBatch, bool pluck);
  // The error batch: whatever the outside client is still owed before the tag's status and
  // message (the receive when none was made, the initial metadata when none was sent), then the
  // status and the close; an empty batch once a status went out. Sets serverOp to 6.
  int SendError(void* tag, bool startBatch, bool pluck);

  // ---- Call start ----
  // Receives the outside client's request, creates and files the internal call on `channel`
  // and `clientCq` under a new tag in the client manager of `peer`, starts the client's handler
  // thread into `handlerThreadId` when `startHandler` (with `info`, the client's handler record)
  // and starts the internal call. 0: the call is in flight and this object belongs to its tag
  // (it may already be deleted when this returns). 1: it is not; the object stays with the
  // caller, and the outside client was sent an error status where it could still be answered.
  int CreateUnaryCall(grpcMoviCallInfo* info, grpc_channel* channel,
                      grpc_completion_queue* clientCq, const char* clientId,
                      pthread_t* handlerThreadId, std::string& peer, bool& startHandler,
                      MetadataMap* metadata);
  int CreateStreamCall(grpcMoviCallInfo* info, grpc_channel* channel,
                       grpc_completion_queue* clientCq, const char* clientId,
                       pthread_t* handlerThreadId, std::string& peer, bool& startHandler,
                       MetadataMap* metadata);
  int CreateGrpcCall(grpcMoviCallInfo* info, grpc_channel* channel,
                     grpc_completion_queue* clientCq, const char* clientId,
                     pthread_t* handlerThreadId, std::string& peer, bool& startHandler,
                     bool stream, MetadataMap* metadata);
  // After a call start that returned 1: whether it was because the outside client ended the
  // call before its request arrived (no internal call was made and nothing was sent).
  bool RequestNeverArrived() const { return requestNeverArrived; }

  char* statusDetails = nullptr;             // owned (array new); internal call's details
  grpc_status_code status = GRPC_STATUS_OK;  // internal call's status
  grpc_byte_buffer* recvBuffer = nullptr;    // owned; the outside client's request
  grpc_byte_buffer* sendBuffer = nullptr;    // owned while set; the message to the client
  std::string method;                        // the accepted call's RPC path
  std::string host;                          // the accepted call's host
  grpc_op* grpcOps = nullptr;                // maxOps zeroed entries; owned
  grpc_call* call;                           // owned
  grpc_completion_queue* callCq;             // owned
  grpc_call_details* callDetails;            // owned
  gpr_timespec deadline;
  int opCount = 0;  // entries filled for the next batch
  int maxOps;
  int cancelled = 0;  // RECV_CLOSE_ON_SERVER's result; not read
  void* reserved;     // passed to every start, pluck and next made for the object

 private:
  // Every tag a batch was started with; their completions are taken by the destructor.
  std::set<void*> batchTags;
  // What the outside client got so far: a receive was started, the initial metadata and the
  // status were sent (their batches started). The error batch sends what is still owed.
  bool receiveMade = false;
  bool initialMetadataSent = false;
  bool statusSent = false;
  bool requestNeverArrived = false;
  // Slices and entry arrays handed to started batches; released by the destructor once the
  // batches' completions were taken.
  std::deque<grpc_slice> keptSlices;  // a deque: batches point at its elements
  std::vector<grpc_metadata*> keptMetadata;

  grpc_op* AddOp(grpc_op_type type);
  // Whether `ops` more entries fit; otherwise traced, the tag failed with `opCountText`.
  bool HasRoomFor(int ops, void* tag, const char* who, const char* opCountText);
  // Keeps `slice` until the destructor and returns the kept one.
  grpc_slice& KeepSlice(grpc_slice slice);
  // A kept copy of `slice`'s bytes.
  grpc_slice KeepCopy(const grpc_slice& slice);
  // `count` zeroed entries kept until the destructor; NULL when they cannot be allocated.
  grpc_metadata* KeepMetadataArray(size_t count);
  // Kept copies of the entries of `md` (NULL or empty: none) into *entries and *count, with
  // "movi-compression-request" rewritten when `rewriteCompression`. False when the entries
  // cannot be allocated (traced, the tag's status set to 14).
  bool CopyMetadata(const grpc_metadata_array* md, bool rewriteCompression, void* tag,
                    const char* who, grpc_metadata** entries, size_t* count);
  // SEND_STATUS_FROM_SERVER with the tag's status, a kept copy of its message and `trailing`,
  // then RECV_CLOSE_ON_SERVER.
  void AddStatusOps(moviClientTag* tag, grpc_metadata* trailing, size_t count);
  // Steps shared by the send operations: the start (*started := true once it was accepted) and
  // the wait, failing the tag with the operation's texts.
  int StartAndPluck(void* tag, bool startBatch, bool pluck, const SendTexts& texts,
                    bool* started);
  // The call start's error batch, waited for (bounded) so that the status is on its way before
  // the caller releases the call.
  void SendStartError(moviClientTag* tag);
  // The same with status 14 and `text`, for a failure of the call start's own.
  void SendStartFailure(moviClientTag* tag, const std::string& text);
  // Waits for the receive of the request; false when the queue was shut down meanwhile or no
  // request came (the call was ended before: requestNeverArrived).
  bool WaitForRequest(void* tag);
  // Fills `info` and starts the client's handler thread into `handlerThreadId`, the state set
  // to running under the handler mutex first. 0 started (or one runs already), 1 not (the
  // state is as it was).
  int StartHandlerThread(grpcMoviCallInfo* info, grpc_completion_queue* clientCq,
                         GrpcClientManager* clientMgr, pthread_t* handlerThreadId,
                         const std::string& peer, const char* clientId);
};

// The tag of one proxied call: the tag of every batch on both sides; owned by the client's tag
// map once filed there.
struct moviClientTag {
  int serverOp = 0;                          // GrpcServerOp of the last server-side batch
  grpc_status_code status = GRPC_STATUS_OK;  // to send to the outside client
  std::string message;                       // status details to send to the outside client
  GrpcCall* call = nullptr;                  // the internal call; owned
  int stage = 0;                             // GrpcCallStage
  GrpcToMovi* serverCall = nullptr;          // owned once filed, unless removed keeping it
  std::string tagId;                         // the key in the client's tag map
};
