#include "tests/grpcclient/AcceptedCalls.h"

#include <grpc/grpc_security.h>
#include <grpc/support/time.h>
#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/CoreTestServer.h"

namespace kwmtest {

namespace {

char kClientTag, kShutdownTag;

gpr_timespec Forever() { return gpr_inf_future(GPR_CLOCK_REALTIME); }

}  // namespace

CallAcceptor::CallAcceptor() {
  notifyCq_ = grpc_completion_queue_create_for_next(nullptr);
  clientCq_ = grpc_completion_queue_create_for_next(nullptr);
  server_ = StartLoopbackCoreServer(notifyCq_, &port_);
  grpc_channel_credentials* creds = grpc_insecure_credentials_create();
  channel_ = grpc_channel_create(("127.0.0.1:" + std::to_string(port_)).c_str(), creds, nullptr);
  grpc_channel_credentials_release(creds);
}

CallAcceptor::~CallAcceptor() {
  for (grpc_call* call : clientCalls_) {
    grpc_call_cancel(call, nullptr);
    grpc_call_unref(call);
  }
  grpc_server_shutdown_and_notify(server_, notifyCq_, &kShutdownTag);
  grpc_server_cancel_all_calls(server_);
  while (grpc_completion_queue_next(notifyCq_, Forever(), nullptr).tag != &kShutdownTag) {
  }
  grpc_server_destroy(server_);
  grpc_channel_destroy(channel_);
  for (grpc_completion_queue* cq : {notifyCq_, clientCq_}) {
    grpc_completion_queue_shutdown(cq);
    while (grpc_completion_queue_next(cq, Forever(), nullptr).type != GRPC_QUEUE_SHUTDOWN) {
    }
    grpc_completion_queue_destroy(cq);
  }
}

AcceptedCall CallAcceptor::Accept(const std::string& method) {
  AcceptedCall accepted;
  grpc_slice path = grpc_slice_from_copied_string(method.c_str());
  grpc_call* client = grpc_channel_create_call(channel_, nullptr, GRPC_PROPAGATE_DEFAULTS,
                                               clientCq_, path, nullptr, Forever(), nullptr);
  grpc_slice_unref(path);
  clientCalls_.push_back(client);
  grpc_op op;
  std::memset(&op, 0, sizeof op);
  op.op = GRPC_OP_SEND_INITIAL_METADATA;
  EXPECT_EQ(grpc_call_start_batch(client, &op, 1, &kClientTag, nullptr), GRPC_CALL_OK);

  accepted.callCq = grpc_completion_queue_create_for_pluck(nullptr);
  accepted.callDetails = new grpc_call_details;
  grpc_call_details_init(accepted.callDetails);
  grpc_metadata_array metadata;
  grpc_metadata_array_init(&metadata);
  char requestTag;
  EXPECT_EQ(grpc_server_request_call(server_, &accepted.call, accepted.callDetails, &metadata,
                                     accepted.callCq, notifyCq_, &requestTag),
            GRPC_CALL_OK);
  grpc_event ev = grpc_completion_queue_next(notifyCq_, Forever(), nullptr);
  EXPECT_EQ(ev.tag, &requestTag);
  EXPECT_EQ(ev.success, 1);
  grpc_metadata_array_destroy(&metadata);
  return accepted;
}

}  // namespace kwmtest
