// The gRPC proxy end to end over real peers: an outside C-core client, the accepting side that
// hands each call to the library's call start, the client's handler thread, and a serving daemon
// (a scripted C-core server, or the grpc++ test service process). What is asserted is what the
// outside client and the serving daemon get: bytes, metadata in wire order, status, details,
// trailing metadata; and the traces of the handler thread's start.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "libkwm/infra/GrpcClientManager.h"
#include "libkwm/infra/LogManager.h"
#include "libkwm/infra/ProtoDescManager.h"
#include "tests/grpcproxy/ProxyHarness.h"
#include "tests/support/CoreTestServer.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestServiceProcess.h"
#include "tests/support/TraceCapture.h"
#include "test_service.pb.h"

namespace {

using kwmtest::CoreMetadata;
using kwmtest::CoreServerScript;
using kwmtest::CoreTestServer;
using kwmtest::CountTraces;
using kwmtest::OutsideAnswer;
using kwmtest::OutsideCall;
using kwmtest::ProxyHarness;
using kwmtest::TraceCapture;

constexpr int kGrpc = LogManager::kFlagGrpc;
const char kUnary[] = "/kwmtest.TestService/Echo";
const char kStream[] = "/kwmtest.TestService/Stream";
const char kSuccessFailure[] = "grpc_event structure's success value indicates failure";

std::string Bytes(size_t n) {
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 131 + 7) & 0xff);
  return bytes;
}

// Only the keys the serving daemon chose: gRPC's own ("grpc-", ":") and the user agent go.
CoreMetadata Chosen(const CoreMetadata& metadata) {
  CoreMetadata chosen;
  for (const auto& entry : metadata) {
    if (entry.first.rfind("grpc-", 0) == 0 || entry.first[0] == ':' ||
        entry.first == "user-agent" || entry.first == "content-type")
      continue;
    chosen.push_back(entry);
  }
  return chosen;
}

// One call through a harness in front of `daemonTarget`.
class ProxiedCall {
 public:
  explicit ProxiedCall(const std::string& daemonTarget)
      : harness(daemonTarget), channel(kwmtest::OutsideChannel(harness.target())) {}
  ~ProxiedCall() { grpc_channel_destroy(channel); }
  OutsideAnswer Run(const char* method, std::optional<std::string> request) {
    OutsideCall call(channel, method, std::move(request));
    return call.RunToEnd();
  }
  // Every tag of the client was removed.
  bool TagsReleased() {
    return kwmtest::WaitFor([this] { return harness.manager()->OpenCallCount() == 0; });
  }

  ProxyHarness harness;
  grpc_channel* channel;
};

// Calls through a harness in front of the grpc++ test service process.
class ProxyToTestService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.ok());
    proxied.reset(new ProxiedCall(service.target()));
    ASSERT_TRUE(proxied->harness.ok());
  }

  kwmtest::TestServiceProcess service;
  TraceCapture traces;
  std::unique_ptr<ProxiedCall> proxied;
};

TEST(GrpcProxyTest, MessageBytesArriveUnchangedBothWays) {
  struct Row {
    const char* what;
    const char* method;
    std::string request;
    std::vector<std::string> replies;  // empty: the daemon echoes the request
  };
  const Row rows[] = {
      {"unary, empty", kUnary, "", {}},
      {"unary, 64 bytes", kUnary, Bytes(64), {}},
      {"unary, 16 MiB", kUnary, Bytes(16 << 20), {}},
      {"stream of 0 B, 64 B, 16 MiB", kStream, Bytes(10), {"", Bytes(64), Bytes(16 << 20)}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    CoreServerScript script;
    script.echoRequest = row.replies.empty();
    script.replies = row.replies;
    CoreTestServer daemon(script);
    ASSERT_TRUE(daemon.ok());
    ProxiedCall proxied(daemon.target());
    ASSERT_TRUE(proxied.harness.ok());

    OutsideAnswer answer = proxied.Run(row.method, row.request);
    ASSERT_TRUE(answer.finished);
    EXPECT_EQ(answer.status, GRPC_STATUS_OK);
    std::vector<std::string> expected = row.replies.empty() ? std::vector<std::string>{row.request}
                                                            : row.replies;
    ASSERT_EQ(answer.messages.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_TRUE(answer.messages[i] == expected[i]) << "reply " << i;
    }
    std::vector<kwmtest::CoreReceivedCall> calls = daemon.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].hadMessage);
    EXPECT_TRUE(calls[0].message == row.request);
    EXPECT_EQ(calls[0].method, row.method);
    EXPECT_EQ(Chosen(calls[0].metadata),
              (CoreMetadata{{"client-id", ProxyHarness::peer()}, {"user", "alice"}}));
    EXPECT_TRUE(proxied.TagsReleased());
    EXPECT_EQ(proxied.harness.Results(1), std::vector<int>{0});
  }
}

TEST(GrpcProxyTest, TheDaemonsMetadataStatusAndDetailsAreRelayedAsSent) {
  const CoreMetadata initial = {{"z-first", "1"}, {"a-second", "2"}, {"m-third", "3"}};
  const CoreMetadata trailing = {{"t-later", "x"}, {"t-early", "y"}};
  struct Row {
    const char* what;
    const char* method;
    std::vector<std::string> replies;
    grpc_status_code status;
    std::string details;
    std::string expectedDetails;
  };
  const Row rows[] = {
      {"unary reply with an error status", kUnary, {"reply"}, GRPC_STATUS_NOT_FOUND, "not here",
       "not here"},
      {"unary error status without a message", kUnary, {}, GRPC_STATUS_PERMISSION_DENIED,
       "refused", "refused"},
      {"status 0 goes with empty details", kUnary, {"reply"}, GRPC_STATUS_OK, "all fine", ""},
      {"stream without replies", kStream, {}, GRPC_STATUS_OK, "", ""},
      {"stream of two, then an error", kStream, {"one", "two"}, GRPC_STATUS_ABORTED, "stopped",
       "stopped"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    CoreServerScript script;
    script.initialMetadata = initial;
    script.replies = row.replies;
    script.status = row.status;
    script.details = row.details;
    script.trailingMetadata = trailing;
    CoreTestServer daemon(script);
    ProxiedCall proxied(daemon.target());
    ASSERT_TRUE(proxied.harness.ok());

    OutsideAnswer answer = proxied.Run(row.method, std::string("request"));
    ASSERT_TRUE(answer.finished);
    EXPECT_EQ(Chosen(answer.initialMetadata), initial);
    EXPECT_EQ(answer.messages, row.replies);
    EXPECT_EQ(answer.status, row.status);
    EXPECT_EQ(answer.details, row.expectedDetails);
    EXPECT_EQ(Chosen(answer.trailingMetadata), trailing);
    EXPECT_TRUE(proxied.TagsReleased());
  }
}

TEST(GrpcProxyTest, AnUnreachableDaemonGivesStatus2SoonAndTheCallIsReleased) {
  int port = kwmtest::ClosedLoopbackPort();
  ASSERT_NE(port, 0);
  for (const char* method : {kUnary, kStream}) {
    SCOPED_TRACE(method);
    ProxiedCall proxied("127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(proxied.harness.ok());
    auto start = std::chrono::steady_clock::now();
    OutsideAnswer answer = proxied.Run(method, std::string("request"));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(answer.finished);
    EXPECT_EQ(answer.status, GRPC_STATUS_UNKNOWN);
    EXPECT_EQ(answer.details, kSuccessFailure);
    EXPECT_TRUE(answer.messages.empty());
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_TRUE(proxied.TagsReleased());
  }
}

// A changeable package holding the Echo RPC, as an application registers it.
const char kEchoPackage[] =
    "{\"packageTable\": [{\"kwmtest\": {\"imports\": \"\","
    "\"messageTable\": [{\"Blob\": []}],"
    "\"rpcTable\": [{\"/kwmtest.TestService/Echo\": {\"inMsgDescriptor\": \"Blob\","
    " \"outMsgDescriptor\": \"Blob\", \"dName\": \"testd\", \"isStreamAPI\": false}}]}}]}";

TEST(GrpcProxyTest, ACallIntoAPackageBeingReplacedIsRefusedAndNeverReachesTheDaemon) {
  ProtoDescManager* registry = ProtoDescManager::GetInstance();
  std::string err, package = "kwmtest";
  ASSERT_EQ(registry->ParseJSON(kEchoPackage, err, "", false, false, false), 0) << err;
  CoreServerScript script;
  script.echoRequest = true;
  CoreTestServer daemon(script);
  ProxiedCall proxied(daemon.target());
  ASSERT_TRUE(proxied.harness.ok());
  ASSERT_EQ(registry->MarkPackageUpgraded(package, err, true, nullptr), 0) << err;
  OutsideAnswer answer = proxied.Run(kUnary, std::string("request"));
  registry->UnMarkPackageUpgraded(package, true);
  ASSERT_TRUE(answer.finished);
  EXPECT_EQ(answer.status, GRPC_STATUS_UNAVAILABLE);
  EXPECT_EQ(answer.details, "gRPC call is blocked as RegisterService RPC is invoked");
  EXPECT_TRUE(answer.messages.empty());
  EXPECT_TRUE(daemon.Calls().empty());
  EXPECT_EQ(proxied.harness.Results(1), std::vector<int>{1});
  EXPECT_EQ(proxied.harness.manager()->OpenCallCount(), 0u);
}

TEST(GrpcProxyTest, TheHandlerThreadStartIsTracedByTheStateItFinds) {
  CoreServerScript script;
  script.echoRequest = true;
  CoreTestServer daemon(script);
  struct Row {
    const char* what;
    int stateBefore;
    std::optional<bool> startHandler;
    const char* trace;
    int stateAfter;
  };
  const Row rows[] = {
      {"first start", HANDLER_THREAD_INIT, true,
       "CreateGrpcCall: Thread to handle grpc requests from client ipv4:127.0.0.1:1 initialized "
       "and started successfully",
       HANDLER_THREAD_RUNNING},
      {"restart after an abnormal end", HANDLER_THREAD_RESTART, true,
       "CreateGrpcCall Thread to handle grpc requests from client ipv4:127.0.0.1:1 restarted "
       "after abnormal termination",
       HANDLER_THREAD_RUNNING},
      {"not asked to start", HANDLER_THREAD_INIT, false,
       "CreateGrpcCall Thread to handle grpc requests from client ipv4:127.0.0.1:1 is Active",
       HANDLER_THREAD_INIT},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TraceCapture traces;
    ProxiedCall proxied(daemon.target());
    ASSERT_TRUE(proxied.harness.ok());
    proxied.harness.SetHandlerState(row.stateBefore);
    proxied.harness.SetStartHandler(row.startHandler);
    if (*row.startHandler) {
      OutsideAnswer answer = proxied.Run(kUnary, std::string("hello"));
      EXPECT_EQ(answer.messages, std::vector<std::string>{"hello"});
    } else {
      // Without a thread nobody drives the call: it is started and waits.
      OutsideCall call(proxied.channel, kUnary, std::string("hello"));
      EXPECT_EQ(proxied.harness.Results(1).size(), 1u);
    }
    EXPECT_TRUE(traces.Has(kGrpc, row.trace));
    EXPECT_EQ(proxied.harness.HandlerState(), row.stateAfter);
    EXPECT_EQ(proxied.harness.Results(1), std::vector<int>{0});
  }
}

// Many calls of one client at once, unary and streaming, over two connections: each gets its
// own bytes back, and the one handler thread drives them all.
TEST(GrpcProxyTest, ConcurrentCallsOfOneClientEachGetTheirOwnAnswer) {
  CoreServerScript script;
  script.echoRequest = true;
  CoreTestServer daemon(script);
  ProxiedCall proxied(daemon.target());
  ASSERT_TRUE(proxied.harness.ok());
  grpc_channel* second = kwmtest::OutsideChannel(proxied.harness.target());
  const int kCalls = 24;
  std::vector<OutsideAnswer> answers(kCalls);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCalls; ++i) {
    callers.emplace_back([&, i] {
      OutsideCall call(i % 2 ? second : proxied.channel, i % 3 ? kUnary : kStream,
                       "call " + std::to_string(i) + Bytes(1000 * i));
      answers[i] = call.RunToEnd();
    });
  }
  for (std::thread& caller : callers) caller.join();
  grpc_channel_destroy(second);
  for (int i = 0; i < kCalls; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(answers[i].status, GRPC_STATUS_OK);
    ASSERT_EQ(answers[i].messages.size(), 1u);
    EXPECT_TRUE(answers[i].messages[0] == "call " + std::to_string(i) + Bytes(1000 * i));
  }
  EXPECT_TRUE(proxied.TagsReleased());
  EXPECT_EQ(proxied.harness.Results(kCalls), std::vector<int>(kCalls, 0));
}

TEST(GrpcProxyTest, TheClientsLaterCallsUseTheRunningThread) {
  CoreServerScript script;
  script.echoRequest = true;
  CoreTestServer daemon(script);
  TraceCapture traces;
  ProxiedCall proxied(daemon.target());
  ASSERT_TRUE(proxied.harness.ok());
  proxied.harness.SetStartHandler(true);  // asked every time: one thread all the same
  for (int i = 0; i < 3; ++i) {
    OutsideAnswer answer = proxied.Run(kUnary, "call " + std::to_string(i));
    EXPECT_EQ(answer.messages, std::vector<std::string>{"call " + std::to_string(i)});
  }
  EXPECT_EQ(CountTraces(traces, "initialized and started successfully"), 1);
  EXPECT_EQ(CountTraces(traces, "is Active"), 2);
  EXPECT_EQ(proxied.harness.HandlerState(), HANDLER_THREAD_RUNNING);
}

// A reader that takes nothing for a while: its send is parked after 200 ms and retried on the
// 50 ms polls, while another call of the same client (on a connection of its own, so that the
// parked stream's flow control cannot hold it) goes through meanwhile.
TEST_F(ProxyToTestService, ASlowReadersSendIsParkedWhileTheClientsOtherCallsGoOn) {
  const int kLarge = 64 << 20;
  kwmtest::StreamRequest request;
  request.set_count(3);
  request.set_large_at(2);
  request.set_large_size(kLarge);

  OutsideCall slow(proxied->channel, kStream, request.SerializeAsString());
  const std::string retried = "Processing pending call for RPC: " + std::string(kStream);
  ASSERT_TRUE(kwmtest::WaitFor([&] { return CountTraces(traces, retried) >= 2; }, 30000));
  EXPECT_GE(CountTraces(traces, "GRPC cq pluck for send message to client timed out"), 1);
  EXPECT_GE(CountTraces(traces, "GrpcHandleCall: setTime is true"), 1);

  grpc_channel* other = kwmtest::OutsideChannel(proxied->harness.target());
  {
    OutsideCall quick(other, kUnary, std::string("\x0a\x01q"));
    OutsideAnswer answer = quick.RunToEnd();
    EXPECT_EQ(answer.messages, std::vector<std::string>{"\x0a\x01q"});
    EXPECT_EQ(answer.status, GRPC_STATUS_OK);
  }
  grpc_channel_destroy(other);
  // Only the slow one is left, still parked.
  EXPECT_TRUE(
      kwmtest::WaitFor([&] { return proxied->harness.manager()->OpenCallCount() == 1; }));
  EXPECT_TRUE(slow.answer().messages.empty());

  OutsideAnswer answer = slow.RunToEnd(60000);
  ASSERT_TRUE(answer.finished);
  EXPECT_EQ(answer.status, GRPC_STATUS_OK);
  ASSERT_EQ(answer.messages.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    kwmtest::StreamReply reply;
    ASSERT_TRUE(reply.ParseFromString(answer.messages[i]));
    EXPECT_EQ(reply.index(), i + 1);
    EXPECT_EQ(reply.payload().size(), i == 1 ? size_t(kLarge) : std::string("reply 1").size());
  }
  EXPECT_TRUE(proxied->TagsReleased());
}

// The serving daemon (Echo hands the call's metadata back as its initial metadata) asks for
// compression: the outside client's messages come compressed as configured, or not at all, and
// the request key never reaches it.
TEST_F(ProxyToTestService, ARequestedCompressionCompressesWhatTheClientReceives) {
  struct Row {
    const char* what;
    std::string configured;
    bool requested;
    grpc_compression_algorithm received;
  };
  const Row rows[] = {
      {"requested, gzip configured", "gzip", true, GRPC_COMPRESS_GZIP},
      {"requested, none configured", "", true, GRPC_COMPRESS_NONE},
      {"not requested", "gzip", false, GRPC_COMPRESS_NONE},
  };
  kwmtest::ConfiguredCompression config;
  const std::string blob = "\x0a\x40" + std::string(64, 'z');  // compresses well
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    config.Set(row.configured);
    MetadataMap metadata{{"user", "alice"}};
    if (row.requested) metadata["movi-compression-request"] = "yes";
    proxied->harness.SetMetadata(metadata);
    OutsideCall call(proxied->channel, kUnary, blob);
    ASSERT_TRUE(call.ReadMessage());
    EXPECT_EQ(call.ReceivedCompression(), row.received);
    OutsideAnswer answer = call.RunToEnd();
    EXPECT_EQ(answer.messages, std::vector<std::string>{blob});
    EXPECT_EQ(answer.status, GRPC_STATUS_OK);
    EXPECT_EQ(Chosen(answer.initialMetadata),
              (CoreMetadata{{"client-id", ProxyHarness::peer()}, {"user", "alice"}}));
  }
}

TEST_F(ProxyToTestService, AClientCancellingMidStreamReleasesItsCallOnBothSides) {
  kwmtest::StreamRequest request;
  request.set_count(100000);
  request.set_delay_ms(5);
  {
    OutsideCall call(proxied->channel, kStream, request.SerializeAsString());
    ASSERT_TRUE(call.ReadMessage());
    ASSERT_TRUE(call.ReadMessage());
    call.Cancel();
    EXPECT_TRUE(proxied->TagsReleased());
    EXPECT_TRUE(kwmtest::WaitFor([&] { return CountTraces(traces, "~GrpcToMovi: Invoking destrutor") == 1; }));
  }
  // The serving daemon sees its stream cancelled: the internal call went with the tag.
  kwmtest::StreamStats counts;
  EXPECT_TRUE(kwmtest::WaitFor([&] {
    OutsideAnswer stats = proxied->Run("/kwmtest.TestService/Stats", std::string());
    return stats.messages.size() == 1 && counts.ParseFromString(stats.messages[0]) &&
           counts.cancelled() == 1;
  }));
  EXPECT_EQ(counts.started(), 1);
}

TEST_F(ProxyToTestService, DestroyingTheClientStopsItsHandlerThreadAndEndsItsCalls) {
  OutsideCall hanging(proxied->channel, "/kwmtest.TestService/Hang", std::string());
  // Once its start has returned: kwmd ends a client on the thread that starts its calls, never
  // while one is being started (the tag is filed before the internal call is).
  ASSERT_EQ(proxied->harness.Results(1), std::vector<int>{0});
  ASSERT_EQ(proxied->harness.manager()->OpenCallCount(), 1u);
  proxied->harness.DestroyClient();
  EXPECT_TRUE(traces.Has(kGrpc, "GrpcHandlerThreadCleanup: Executing grpc handler thread exit handler"));
  OutsideAnswer answer = hanging.RunToEnd();
  ASSERT_TRUE(answer.finished);
  EXPECT_EQ(answer.status, GRPC_STATUS_CANCELLED);
}

}  // namespace
