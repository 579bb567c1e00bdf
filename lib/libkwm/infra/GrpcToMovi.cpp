#include "libkwm/infra/GrpcToMovi.h"

#include <cstring>
#include <new>

#include "libkwm/infra/LogManager.h"
#include "platform/Assert.h"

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
}
