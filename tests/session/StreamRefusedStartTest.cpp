// A stream whose next batch gRPC refuses to start ends at once with the refusal as its status
// text, instead of leaving its subscriber waiting until the session ends.
//
// grpc_call_start_batch is wrapped here (this executable's definition takes the place of the
// runtime's for the library too): once armed for an operation, it refuses the next batch that
// begins with it.
#include <dlfcn.h>
#include <grpc/grpc.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "tests/session/StreamCallFixture.h"
#include "tests/support/RealStartBatch.h"
#include "tests/support/TempDir.h"

namespace {

std::atomic<int> refuseNext{-1};  // the grpc_op_type whose next batch is refused; -1 none

}  // namespace

extern "C" grpc_call_error grpc_call_start_batch(grpc_call* call, const grpc_op* ops, size_t nops,
                                                 void* tag, void* reserved) {
  int refused = nops > 0 ? static_cast<int>(ops[0].op) : -2;
  if (refuseNext.compare_exchange_strong(refused, -1)) {
    return GRPC_CALL_ERROR_TOO_MANY_OPERATIONS;
  }
  return kwmtest::RealStartBatch(call, ops, nops, tag, reserved);
}

namespace {

using kwmtest::StreamCallTest;

TEST_F(StreamCallTest, ARefusedReadOrFinishEndsTheStreamAtOnce) {
  const std::string refusal =
      "Status: GRPC_STATUS_UNAVAILABLE, Details: Call Invocation for RPC "
      "/kwmtest.TestService/Stream failed due to GRPC_CALL_ERROR_TOO_MANY_OPERATIONS";
  struct Row {
    const char* what;
    grpc_op_type refused;
    int replies;
    std::vector<std::string> expected;  // what follows the replies
  };
  const Row rows[] = {
      {"read", GRPC_OP_RECV_MESSAGE, 0, {"", refusal}},
      // The end went out before the finish batch: no second empty message.
      {"finish", GRPC_OP_RECV_STATUS_ON_CLIENT, 2, {"", refusal}},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::string topic = "refused/" + std::to_string(++n);
    kwmtest::MqttSubscriber subscriber(broker_.Host(), broker_.Port());
    ASSERT_TRUE(subscriber.Subscribe(topic));
    refuseNext = row.refused;
    ASSERT_EQ(Start(topic, 2, 0, n == 1), 0);
    ASSERT_TRUE(subscriber.WaitForMessages(row.replies + row.expected.size()));
    std::vector<kwmtest::MqttSubscriber::Message> got = subscriber.Messages();
    ASSERT_EQ(got.size(), row.replies + row.expected.size());
    for (size_t i = 0; i < row.expected.size(); ++i) {
      EXPECT_EQ(got[row.replies + i].payload, row.expected[i]);
    }
    EXPECT_EQ(refuseNext.load(), -1);
  }
  // Both requests are finished: their tags are gone.
  EXPECT_TRUE(kwmtest::WaitFor([&] {
    ClientContext* ctx = info_->context;
    pthread_mutex_lock(ctx->tagMutex);
    bool empty = ctx->tagMap->empty();
    pthread_mutex_unlock(ctx->tagMutex);
    return empty;
  }));
}

}  // namespace
