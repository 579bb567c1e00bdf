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

#include <set>
#include <string>

class GrpcCall;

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
  const char* GetGrpcCallMethod() const { return method.c_str(); }
  const char* GetGrpcCallHost() const { return host.c_str(); }
  grpc_completion_queue* GetGrpcClientCallCq() const { return callCq; }

  // Starts the batch grpcOps[0, opCount) on the call with `tag` and `reserved`, and keeps `tag`
  // so that the destructor can take the batch's completion. The send operations start every
  // batch through here.
  grpc_call_error StartBatch(void* tag);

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
