// A client's channels, unary queue and user metadata: channels made by the manager reach a real
// grpc++ service, filed channels and queues are released with the connection, and the
// refusals are traced.
#include <grpc/grpc.h>
#include <grpc/support/time.h>
#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "libkwm/infra/ClientManager.h"
#include "libkwm/infra/LogManager.h"
#include "tests/session/SessionTestSupport.h"
#include "tests/support/GrpcByteBuffers.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestServiceProcess.h"

namespace {

using kwmtest::Manager;
using kwmtest::MemoryConnection;
using kwmtest::TraceCapture;

constexpr int kThrift = LogManager::kFlagThrift;
constexpr int kGrpc = LogManager::kFlagGrpc;

gpr_timespec SecondsFromNow(int seconds) {
  return gpr_time_add(gpr_now(GPR_CLOCK_REALTIME), gpr_time_from_seconds(seconds, GPR_TIMESPAN));
}

// One unary call through the C core on a pluck queue, the way the library's calls use the
// client's channel and queue. Returns the status, with the reply bytes in *reply.
grpc_status_code UnaryCall(grpc_channel* channel, grpc_completion_queue* queue,
                           const std::string& method, const std::string& request,
                           std::string* reply) {
  gpr_timespec deadline = SecondsFromNow(5);
  grpc_slice methodSlice = grpc_slice_from_copied_string(method.c_str());
  grpc_call* call = grpc_channel_create_call(channel, nullptr, GRPC_PROPAGATE_DEFAULTS, queue,
                                             methodSlice, nullptr, deadline, nullptr);
  grpc_slice_unref(methodSlice);
  grpc_byte_buffer* sent = kwmtest::ByteBufferOf(request);
  grpc_byte_buffer* received = nullptr;
  grpc_metadata_array initial, trailing;
  grpc_metadata_array_init(&initial);
  grpc_metadata_array_init(&trailing);
  grpc_status_code status = GRPC_STATUS_UNKNOWN;
  grpc_slice details = grpc_empty_slice();

  grpc_op ops[6];
  memset(ops, 0, sizeof(ops));
  ops[0].op = GRPC_OP_SEND_INITIAL_METADATA;
  ops[1].op = GRPC_OP_SEND_MESSAGE;
  ops[1].data.send_message.send_message = sent;
  ops[2].op = GRPC_OP_SEND_CLOSE_FROM_CLIENT;
  ops[3].op = GRPC_OP_RECV_INITIAL_METADATA;
  ops[3].data.recv_initial_metadata.recv_initial_metadata = &initial;
  ops[4].op = GRPC_OP_RECV_MESSAGE;
  ops[4].data.recv_message.recv_message = &received;
  ops[5].op = GRPC_OP_RECV_STATUS_ON_CLIENT;
  ops[5].data.recv_status_on_client.status = &status;
  ops[5].data.recv_status_on_client.status_details = &details;
  ops[5].data.recv_status_on_client.trailing_metadata = &trailing;
  void* tag = &ops;
  if (grpc_call_start_batch(call, ops, 6, tag, nullptr) == GRPC_CALL_OK) {
    grpc_event event = grpc_completion_queue_pluck(queue, tag, SecondsFromNow(10), nullptr);
    if (event.type != GRPC_OP_COMPLETE || !event.success) status = GRPC_STATUS_UNKNOWN;
  }
  if (received != nullptr) {
    *reply = kwmtest::ByteBufferText(received);
    grpc_byte_buffer_destroy(received);
  }
  grpc_call_unref(call);
  grpc_byte_buffer_destroy(sent);
  grpc_slice_unref(details);
  grpc_metadata_array_destroy(&initial);
  grpc_metadata_array_destroy(&trailing);
  return status;
}

// Asks the channel to connect and waits (bounded) until it reaches `wanted`. The watch keeps a
// queue polled, which is what moves the channel's connection attempts along.
bool Reaches(grpc_channel* channel, grpc_connectivity_state wanted) {
  grpc_completion_queue* queue = grpc_completion_queue_create_for_next(nullptr);
  gpr_timespec deadline = SecondsFromNow(10);
  grpc_connectivity_state state = grpc_channel_check_connectivity_state(channel, 1);
  while (state != wanted && gpr_time_cmp(gpr_now(GPR_CLOCK_REALTIME), deadline) < 0) {
    grpc_channel_watch_connectivity_state(channel, state, deadline, queue, nullptr);
    grpc_completion_queue_next(queue, gpr_inf_future(GPR_CLOCK_REALTIME), nullptr);
    state = grpc_channel_check_connectivity_state(channel, 1);
  }
  grpc_completion_queue_shutdown(queue);
  while (grpc_completion_queue_next(queue, gpr_inf_future(GPR_CLOCK_REALTIME), nullptr).type !=
         GRPC_QUEUE_SHUTDOWN) {
  }
  grpc_completion_queue_destroy(queue);
  return state == wanted;
}

TEST(ClientManagerChannels, FiledChannelAndQueueServeARealCallAndGoWithTheConnection) {
  TraceCapture traces;
  kwmtest::TestServiceProcess service;
  ASSERT_TRUE(service.ok());
  MemoryConnection conn;
  conn.Open();
  conn.Run([&] {
    ASSERT_EQ(Manager()->CreateCompletionQueue(nullptr), 0);
    grpc_channel* channel =
        Manager()->CreateMoviChannel(service.target().c_str(), nullptr, nullptr);
    ASSERT_NE(channel, nullptr);
    Manager()->AddMoviChannel("kwmtest", channel);
    ASSERT_EQ(Manager()->GetMoviChannel("kwmtest"), channel);

    const std::string request(
        "\x08\x96\x01\x12\x03"
        "abc",
        8);
    std::string reply;
    EXPECT_EQ(UnaryCall(Manager()->GetMoviChannel("kwmtest"), Manager()->GetCompletionQueue(),
                        kwmtest::TestServiceProcess::MethodPath("Echo"), request, &reply),
              GRPC_STATUS_OK);
    EXPECT_EQ(reply, request);
    EXPECT_EQ(grpc_channel_check_connectivity_state(channel, 0), GRPC_CHANNEL_READY);
  });
  EXPECT_TRUE(
      traces.Has(kGrpc, "CreateCompletionQueue:GRPC Completion queue created Successfully"));
  EXPECT_TRUE(traces.Has(
      kThrift, "CreateMoviChannel: GRPC Channel to " + service.target() + " created successfully"));

  conn.Run([&] { Manager()->GetClientId(); });
  conn.End();
  EXPECT_TRUE(
      traces.Has(kThrift, "deleteContext: Cleaning out the channel map for client Unknown"));
  // The sanitizer build shows that the channel and the queue were released with the context.
}

TEST(ClientManagerChannels, ChannelToAClosedPortFailsToConnect) {
  int port = kwmtest::ClosedLoopbackPort();
  std::string target = "127.0.0.1:" + std::to_string(port);
  grpc_channel* channel = Manager()->CreateMoviChannel(target.c_str(), nullptr, nullptr);
  ASSERT_NE(channel, nullptr);
  EXPECT_TRUE(Reaches(channel, GRPC_CHANNEL_TRANSIENT_FAILURE));
  grpc_channel_destroy(channel);  // never filed: the caller's
}

TEST(ClientManagerChannels, RefusedChannelsAreTracedAndNotMade) {
  TraceCapture traces;
  int reserved = 0;
  EXPECT_EQ(Manager()->CreateMoviChannel(nullptr, nullptr, nullptr), nullptr);
  EXPECT_TRUE(traces.Has(kThrift, "CreateMoviChannel: GRPC Channel creation to  failed"));
  EXPECT_EQ(Manager()->CreateMoviChannel("127.0.0.1:1", nullptr, &reserved), nullptr);
  EXPECT_TRUE(
      traces.Has(kThrift, "CreateMoviChannel: GRPC Channel creation to 127.0.0.1:1 failed"));
}

TEST(ClientManagerChannels, SecondChannelUnderOneNameStaysTheCallers) {
  MemoryConnection conn;
  conn.Open();
  conn.Run([&] {
    grpc_channel* first = Manager()->CreateMoviChannel("127.0.0.1:1", nullptr, nullptr);
    grpc_channel* second = Manager()->CreateMoviChannel("127.0.0.1:2", nullptr, nullptr);
    Manager()->AddMoviChannel("vosd", first);
    Manager()->AddMoviChannel("vosd", second);
    Manager()->AddMoviChannel("tamd", nullptr);
    EXPECT_EQ(Manager()->GetMoviChannel("vosd"), first);
    EXPECT_EQ(Manager()->GetMoviChannel("tamd"), nullptr);
    EXPECT_EQ(conn.Context()->channelMap->size(), 1u);
    grpc_channel_destroy(second);  // the teardown destroys only `first`
  });
}

TEST(ClientManagerQueues, UnaryQueueIsAPluckQueueAndIsReplacedWithoutLeaking) {
  TraceCapture traces;
  MemoryConnection conn;
  conn.Open();
  conn.Run([&] {
    ASSERT_EQ(Manager()->CreateCompletionQueue(nullptr), 0);
    grpc_completion_queue* queue = Manager()->GetCompletionQueue();
    ASSERT_NE(queue, nullptr);
    // Plucking works (on a queue made for next it would crash).
    EXPECT_EQ(
        grpc_completion_queue_pluck(queue, &queue, gpr_time_0(GPR_CLOCK_REALTIME), nullptr).type,
        GRPC_QUEUE_TIMEOUT);
    // A second queue replaces the first, which is released (the sanitizer build checks it).
    ASSERT_EQ(Manager()->CreateCompletionQueue(nullptr), 0);
    EXPECT_NE(Manager()->GetCompletionQueue(), nullptr);

    // gRPC would abort on a reserved argument: refused, and the field holds none.
    int reserved = 0;
    EXPECT_EQ(Manager()->CreateCompletionQueue(&reserved), 1);
    EXPECT_EQ(Manager()->GetCompletionQueue(), nullptr);
  });
  EXPECT_TRUE(traces.Has(kGrpc, "CreateCompletionQueue:GRPC Completion queue creation Failed"));
}

TEST(ClientManagerMetadata, UserIsAddedOnceAndOnlyWhenKnown) {
  TraceCapture traces;
  MemoryConnection conn;
  conn.Open();
  conn.Run([&] {
    std::map<std::string, std::string> metadata;
    EXPECT_EQ(Manager()->AddUserToMetadata(&metadata), 1) << "no login yet";
    EXPECT_TRUE(metadata.empty());
    std::string user = "alice";
    Manager()->UpdateSessionAuthentication(user, true, "");
    EXPECT_EQ(Manager()->AddUserToMetadata(nullptr), 1);
    EXPECT_EQ(Manager()->AddUserToMetadata(&metadata), 0);
    EXPECT_EQ(metadata, (std::map<std::string, std::string>{{"user", "alice"}}));

    std::map<std::string, std::string> taken{{"user", "bob"}};
    EXPECT_EQ(Manager()->AddUserToMetadata(&taken), 1);
    EXPECT_EQ(taken, (std::map<std::string, std::string>{{"user", "bob"}}));
  });
  EXPECT_TRUE(traces.Has(kThrift, "AddUserToMetadata: user name is NULL"));
  EXPECT_TRUE(traces.Has(kThrift, "AddUserToMetadata: Metadata map is NULL"));
  EXPECT_TRUE(
      traces.Has(kGrpc, "AddUserToMetadata: Metadata map unexpectedly contains key \"user\""));
}

}  // namespace
