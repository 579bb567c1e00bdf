// An asynchronous first batch whose completion is taken, and whose receivers are freed, by the
// thread that reads the queue before the starting thread has come back from gRPC's start.
//
// grpc_call_start_batch is wrapped here (this executable's definition takes the place of the
// runtime's for the library too): once armed, it returns only after the reader thread has
// handled the completion, which makes the worst interleaving the only one.
#include <dlfcn.h>
#include <grpc/grpc.h>
#include <grpc/grpc_security.h>
#include <grpc/support/time.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "libkwm/infra/GrpcCall.h"
#include "tests/support/RealStartBatch.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestServiceProcess.h"
#include "test_service.pb.h"

namespace {

std::atomic<bool> holdNextStart{false};
std::atomic<bool> readerDone{false};

}  // namespace

extern "C" grpc_call_error grpc_call_start_batch(grpc_call* call, const grpc_op* ops, size_t nops,
                                                 void* tag, void* reserved) {
  grpc_call_error error = kwmtest::RealStartBatch(call, ops, nops, tag, reserved);
  if (error == GRPC_CALL_OK && holdNextStart.exchange(false)) {
    kwmtest::WaitFor([] { return readerDone.load(); });
  }
  return error;
}

namespace {

gpr_timespec Infinite() { return gpr_inf_future(GPR_CLOCK_REALTIME); }

// What a proxied call's owner holds: the receivers of the first batch, freed with the call once
// the reader thread has taken the completion.
struct CallOwner {
  GrpcCall* call = nullptr;
  grpc_status_code status = GRPC_STATUS_UNKNOWN;
  char* details = nullptr;
  ~CallOwner() {
    delete call;
    delete[] details;
  }
};

TEST(GrpcCallAsyncStartTest, ReceiversAreFinalBeforeTheReaderMayFreeThem) {
  kwmtest::TestServiceProcess service;
  ASSERT_TRUE(service.ok());
  grpc_channel_credentials* creds = grpc_insecure_credentials_create();
  grpc_channel* channel = grpc_channel_create(service.target().c_str(), creds, nullptr);
  grpc_channel_credentials_release(creds);
  grpc_completion_queue* queue = grpc_completion_queue_create_for_next(nullptr);

  kwmtest::StreamRequest request;
  request.set_count(1);
  std::string bytes = request.SerializeAsString();
  std::string method = kwmtest::TestServiceProcess::MethodPath("Stream");
  gpr_timespec deadline = Infinite();

  auto* owner = new CallOwner;
  owner->call = new GrpcCall(channel, queue, method.c_str(), nullptr, deadline, true, 6);
  int tag = 0;
  std::atomic<bool> statusWasOk{false};
  readerDone = false;
  std::thread reader([&] {
    grpc_event done = grpc_completion_queue_next(queue, Infinite(), nullptr);
    EXPECT_EQ(done.tag, &tag);
    statusWasOk = owner->status == GRPC_STATUS_OK;
    delete owner;  // the call and the receivers go together
    readerDone = true;
  });
  holdNextStart = true;
  grpc_event* ev = nullptr;
  EXPECT_EQ(owner->call->GrpcCallInit(
                &tag, &ev, reinterpret_cast<unsigned char*>(&bytes[0]),
                static_cast<unsigned int>(bytes.size()), "c", true, owner->status,
                &owner->details, nullptr, nullptr),
            0);
  reader.join();
  EXPECT_FALSE(holdNextStart);
  EXPECT_TRUE(statusWasOk);
  EXPECT_EQ(ev, nullptr);

  grpc_channel_destroy(channel);
  grpc_completion_queue_shutdown(queue);
  while (grpc_completion_queue_next(queue, Infinite(), nullptr).type != GRPC_QUEUE_SHUTDOWN) {
  }
  grpc_completion_queue_destroy(queue);
}

}  // namespace
