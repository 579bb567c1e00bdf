// Proxied calls whose peers go away or do not keep up, many clients and calls at once, and the
// end of the clients: what kwmd keeps of a client goes with it.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/GrpcProxyFixture.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestServiceProcess.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;

constexpr int kMiB = 1024 * 1024;

void SetDeadline(grpc::ClientContext& context, int seconds = 10) {
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(seconds));
}

// An Echo with `bytes`; true when the reply holds them unchanged.
bool EchoesBack(kwmtest::TestService::Stub& stub, const std::string& bytes) {
  kwmtest::Blob request, reply;
  if (!request.ParseFromString(bytes)) return false;
  grpc::ClientContext context;
  SetDeadline(context, 30);
  return stub.Echo(&context, request, &reply).ok() && reply.SerializeAsString() == bytes;
}

// Stream replies pace: `count` replies of `payload` bytes, `delayMs` apart.
kwmtest::StreamRequest Replies(int count, int delayMs, int payload = 64) {
  kwmtest::StreamRequest request;
  request.set_count(count);
  request.set_delay_ms(delayMs);
  request.set_payload_size(payload);
  return request;
}

// A Stream call of `request` whose first reply was read (false in `ok` when none came).
std::unique_ptr<grpc::ClientReader<kwmtest::StreamReply>> StreamAfterItsFirstReply(
    kwmtest::TestService::Stub& stub, grpc::ClientContext& context,
    const kwmtest::StreamRequest& request, bool& ok) {
  SetDeadline(context, 60);
  auto reader = stub.Stream(&context, request);
  kwmtest::StreamReply reply;
  ok = reader->Read(&reply);
  return reader;
}

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.ok());
    ProxyKwmd::Options options = ProxyKwmd::For(service_.target());
    ASSERT_TRUE(kwmd_.Start(options)) << kwmd_.kwmd().output();
  }
  void TearDown() override {
    if (kwmd_.kwmd().running()) {
      EXPECT_EQ(kwmd_.kwmd().Stop(), 0) << kwmd_.kwmd().output();
    }
  }
  int StreamsCancelled(kwmtest::TestService::Stub& stub) {
    grpc::ClientContext context;
    SetDeadline(context);
    kwmtest::StreamStats stats;
    kwmtest::Blob none;
    return stub.Stats(&context, none, &stats).ok() ? stats.cancelled() : -1;
  }

  kwmtest::TestServiceProcess service_;
  ProxyKwmd kwmd_;
};

// 64 clients at once, and 64 calls at once on one channel: every reply is its own request's.
TEST_F(LifecycleTest, ManyClientsAndManyCallsEachGetTheirOwnReply) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 64; ++i) {
    callers.emplace_back([&, i] {
      auto stub = kwmd_.NewStub();
      for (int call = 0; call < 4; ++call) {
        if (!EchoesBack(*stub, MessageOfSize(64 + i * 8 + call))) ++wrong;
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  callers.clear();
  EXPECT_EQ(wrong, 0);

  auto shared = kwmd_.NewStub();
  for (int i = 0; i < 64; ++i) {
    callers.emplace_back([&, i] {
      if (!EchoesBack(*shared, MessageOfSize(100 + i))) ++wrong;
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(wrong, 0);
}

// A client that reads none of its 4 × 2 MiB replies: kwmd parks the sends it cannot finish
// while another call of the same client completes; the replies then all arrive.
TEST_F(LifecycleTest, SlowReaderParksItsSendsWhileItsOtherCallsGoOn) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 64 * 1024);
  args.SetMaxReceiveMessageSize(-1);
  auto stub = kwmtest::TestService::NewStub(
      grpc::CreateCustomChannel(kwmd_.target(), grpc::InsecureChannelCredentials(), args));
  grpc::ClientContext slowContext;
  SetDeadline(slowContext, 60);
  auto slow = stub->Stream(&slowContext, Replies(4, 0, 2 * kMiB));
  ASSERT_TRUE(kwmtest::WaitFor(
      [&] { return kwmd_.kwmd().Traces().find("pending call queue has entries") != std::string::npos; }))
      << kwmd_.kwmd().Traces();
  EXPECT_TRUE(EchoesBack(*stub, MessageOfSize(64)));
  int received = 0;
  for (kwmtest::StreamReply reply; slow->Read(&reply);) {
    EXPECT_EQ(reply.index(), received + 1);
    EXPECT_EQ(reply.payload().size(), size_t(2 * kMiB));
    ++received;
  }
  EXPECT_TRUE(slow->Finish().ok());
  EXPECT_EQ(received, 4);
}

// A client that cancels while replies stream, then goes away: the daemon sees its call
// cancelled, and kwmd lets go of the call, then of the client.
TEST_F(LifecycleTest, ClientThatCancelsEndsItsCallAtTheDaemonAndLeavesNothing) {
  auto observer = kwmd_.NewStub();
  const int cancelledBefore = StreamsCancelled(*observer);
  {
    auto stub = kwmd_.NewStub();
    grpc::ClientContext context;
    bool first = false;
    auto reader = StreamAfterItsFirstReply(*stub, context, Replies(1000, 10), first);
    ASSERT_TRUE(first);
    context.TryCancel();
    kwmtest::StreamReply reply;
    while (reader->Read(&reply)) {
    }
    EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  }
  EXPECT_TRUE(kwmtest::WaitFor([&] { return StreamsCancelled(*observer) == cancelledBefore + 1; }));
  // The cancelling client's record is gone with its connection; the observer's stays.
  EXPECT_TRUE(kwmtest::WaitFor([&] {
    return CountOf(kwmd_.kwmd().Traces(), "deleted from client map") == 1;
  })) << kwmd_.kwmd().Traces();
  // Every call's tag leaves (the observer's last one once its answer went out).
  EXPECT_TRUE(kwmtest::WaitFor([&] {
    const std::string traces = kwmd_.kwmd().Traces();
    return CountOf(traces, "added to tag map") ==
           CountOf(traces, "removed from tag map") + CountOf(traces, "Removing tag with id");
  })) << kwmd_.kwmd().Traces();
}

// A daemon killed under a stream (between its messages): the call ends with an error status and
// no reply the daemon did not send. Called again, the client's channel fails, and kwmd ends that
// client within 5 s, its record, channels and watches with it, while another client is served.
TEST_F(LifecycleTest, KilledDaemonEndsTheCallThenTheClientThatCallsAgain) {
  auto other = kwmd_.NewStub();
  ASSERT_TRUE(EchoesBack(*other, MessageOfSize(64)));
  auto stub = kwmd_.NewStub();
  // A call the daemon never answers, on a client of its own: the kill ends it too.
  grpc::Status hung;
  auto hanging = kwmd_.NewStub();
  std::thread hangingCall([&] {
    grpc::ClientContext context;
    SetDeadline(context, 30);
    kwmtest::Blob request, reply;
    hung = hanging->Hang(&context, request, &reply);
  });
  {
    grpc::ClientContext context;
    bool first = false;
    auto reader = StreamAfterItsFirstReply(*stub, context, Replies(3, 500), first);
    ASSERT_TRUE(first);
    ASSERT_TRUE(kwmtest::WaitFor(
        [&] { return kwmd_.kwmd().Traces().find("/kwmtest.TestService/Hang") != std::string::npos; }));
    service_.Kill();
    kwmtest::StreamReply reply;
    int more = 0;
    while (reader->Read(&reply)) ++more;
    grpc::Status status = reader->Finish();
    EXPECT_EQ(more, 0);
    EXPECT_NE(status.error_code(), grpc::StatusCode::OK);
    EXPECT_NE(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << status.error_message();
  }
  hangingCall.join();
  EXPECT_NE(hung.error_code(), grpc::StatusCode::OK);
  EXPECT_NE(hung.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << hung.error_message();
  const auto calledAgain = std::chrono::steady_clock::now();
  {
    grpc::ClientContext context;
    SetDeadline(context, 30);
    kwmtest::Blob request, reply;
    grpc::Status status = stub->Echo(&context, request, &reply);
    EXPECT_TRUE(status.error_code() == grpc::StatusCode::UNKNOWN ||
                status.error_code() == grpc::StatusCode::UNAVAILABLE)
        << status.error_code() << ": " << status.error_message();
  }
  ASSERT_TRUE(kwmtest::WaitFor(
      [&] { return kwmd_.kwmd().Traces().find("will be terminated") != std::string::npos &&
                   kwmd_.kwmd().Traces().find("deleted from client map") != std::string::npos; },
      5000))
      << kwmd_.kwmd().Traces();
  EXPECT_LT(std::chrono::steady_clock::now() - calledAgain, std::chrono::seconds(5));
  const std::string traces = kwmd_.kwmd().Traces();
  EXPECT_THAT(traces, HasSubstr("Cleaning out the channel map"));
  EXPECT_THAT(traces, HasSubstr("DeleteChannel: Deleting entries in tag map for client"));
  // The other client is still served: kwmd answers it (the daemon it uses is dead).
  grpc::ClientContext context;
  SetDeadline(context);
  kwmtest::Blob none;
  kwmtest::StreamStats stats;
  grpc::Status status = other->Stats(&context, none, &stats);
  EXPECT_NE(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << status.error_message();
}

class ProxyClientChurnTest : public ::testing::TestWithParam<bool> {};

// 1,000 client connections made and ended, a call each, in clear text and over TLS (whose
// sockets the core owns): kwmd ends up holding what it held before (descriptors, threads,
// registered clients).
TEST_P(ProxyClientChurnTest, AThousandClientsLeaveNothingBehind) {
  kwmtest::TestServiceProcess service;
  ASSERT_TRUE(service.ok());
  ProxyKwmd kwmd;
  ProxyKwmd::Options options = ProxyKwmd::For(service.target());
  options.tls = GetParam();
  ASSERT_TRUE(kwmd.Start(options)) << kwmd.kwmd().output();
  // A first client sets up what is made once per process.
  ASSERT_TRUE(EchoesBack(*kwmd.NewStub(), MessageOfSize(64)));
  // Under the sanitizers, on a loaded machine, the last connections take a while to go.
  auto settled = [&](int fds, int threads) {
    return kwmtest::WaitFor(
        [&] {
          return OpenDescriptors(kwmd.kwmd().pid()) <= fds &&
                 OwnThreads(kwmd.kwmd().pid()) <= threads;
        },
        30000);
  };
  const int fds = OpenDescriptors(kwmd.kwmd().pid());
  const int threads = OwnThreads(kwmd.kwmd().pid());
  ASSERT_TRUE(settled(fds, threads));
  const long rssBefore = ProcessStatusKb(kwmd.kwmd().pid(), "VmRSS:");
  const int clients = options.tls && kSanitized ? 200 : 1000;
  int failed = 0;
  for (int client = 0; client < clients; ++client) {
    auto stub = kwmd.NewStub();
    if (!EchoesBack(*stub, MessageOfSize(64))) ++failed;
  }
  EXPECT_EQ(failed, 0);
  EXPECT_TRUE(settled(fds, threads)) << OpenDescriptors(kwmd.kwmd().pid()) << " descriptors (was "
                                     << fds << "), " << OwnThreads(kwmd.kwmd().pid())
                                     << " threads (was " << threads << ")";
  EXPECT_TRUE(kwmtest::WaitFor([&] {
    const std::string traces = kwmd.kwmd().Traces();
    // Every client was registered (a loaded client may make a connection more) and none is
    // left.
    return CountOf(traces, "created successfully") >= clients + 1 &&
           CountOf(traces, "deleted from client map") == CountOf(traces, "created successfully");
  })) << CountOf(kwmd.kwmd().Traces(), "deleted from client map") << " deleted, "
      << CountOf(kwmd.kwmd().Traces(), "created successfully") << " created";
  std::printf("kwmd RSS %ld kB before and %ld kB after %d %s clients\n", rssBefore,
              ProcessStatusKb(kwmd.kwmd().pid(), "VmRSS:"), clients,
              options.tls ? "TLS" : "clear-text");
  EXPECT_EQ(kwmd.kwmd().Stop(), 0) << kwmd.kwmd().output();
}

INSTANTIATE_TEST_SUITE_P(ClearTextAndTls, ProxyClientChurnTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Tls" : "ClearText");
                         });

// kwmd's gRPC server on TLS in front of the test service.
class ProxyTlsTest : public ::testing::Test {
 protected:
  void Start(int sessions, const std::string& grpcAttributes = "") {
    ASSERT_TRUE(service_.ok());
    ProxyKwmd::Options options = ProxyKwmd::For(service_.target());
    options.tls = true;
    options.sessions = sessions;
    options.grpcAttributes = grpcAttributes;
    ASSERT_TRUE(kwmd_.Start(options)) << kwmd_.kwmd().output();
  }
  void TearDown() override { EXPECT_EQ(kwmd_.kwmd().Stop(), 0) << kwmd_.kwmd().output(); }

  kwmtest::TestServiceProcess service_;
  ProxyKwmd kwmd_;
};

// With 4 sessions, TLS clients that come one after another are all served: each one's record
// goes once its connection ended, within about a second.
TEST_F(ProxyTlsTest, EndedTlsClientsGiveTheirSessionBack) {
  Start(4);
  ProxyKwmd& kwmd = kwmd_;
  for (int client = 0; client < 12; ++client) {
    SCOPED_TRACE(client);
    ASSERT_TRUE(EchoesBack(*kwmd.NewStub(), MessageOfSize(64)));
    ASSERT_TRUE(kwmtest::WaitFor([&] {
      return CountOf(kwmd.kwmd().Traces(), "deleted from client map") == client + 1;
    }, 2000)) << kwmd.kwmd().Traces();
  }
  // A client that stays connected keeps its record, and its login, between calls.
  auto stub = kwmd.NewStub();
  ASSERT_TRUE(EchoesBack(*stub, MessageOfSize(64)));
  EXPECT_TRUE(EchoesBack(*stub, MessageOfSize(64)));
  EXPECT_EQ(CountOf(kwmd.kwmd().Traces(), "created successfully"), 13);
}

// A connection to the TLS port that never starts its handshake is closed by the core at the
// login timeout (its handshake time-out).
TEST_F(ProxyTlsTest, AHandshakeThatNeverStartsEndsAtTheLoginTimeout) {
  Start(64, " login-timeout=1");
  ProxyKwmd& kwmd = kwmd_;
  const int bare = LoopbackConnection(kwmd.grpcPort());
  ASSERT_GE(bare, 0);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(kwmtest::WaitFor([&] { return SocketEndedByPeer(bare); }, 5000));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
  close(bare);
  EXPECT_TRUE(EchoesBack(*kwmd.NewStub(), MessageOfSize(64)));
}

// Connections that never call cost kwmd a watcher thread each until they end: with 4 sessions
// at most 8 are served, the rest are closed as they come, and once the silent ones are gone a
// client is served again.
TEST(ProxyConnectionsTest, SilentConnectionsAreBoundedBySessions) {
  kwmtest::TestServiceProcess service;
  ASSERT_TRUE(service.ok());
  ProxyKwmd kwmd;
  ProxyKwmd::Options options = ProxyKwmd::For(service.target());
  options.sessions = 4;
  ASSERT_TRUE(kwmd.Start(options)) << kwmd.kwmd().output();
  const int threads = ProcEntries(kwmd.kwmd().pid(), "task");
  std::vector<int> silent;
  for (int i = 0; i < 40; ++i) {
    int fd = LoopbackConnection(kwmd.grpcPort());
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  EXPECT_TRUE(kwmtest::WaitFor(
      [&] { return CountOf(kwmd.kwmd().Traces(), "connections are open already") == 32; }))
      << CountOf(kwmd.kwmd().Traces(), "connections are open already") << " refused";
  EXPECT_LE(ProcEntries(kwmd.kwmd().pid(), "task"), threads + 8);
  for (int fd : silent) close(fd);
  EXPECT_TRUE(kwmtest::WaitFor([&] { return ProcEntries(kwmd.kwmd().pid(), "task") <= threads; }));
  EXPECT_TRUE(EchoesBack(*kwmd.NewStub(), MessageOfSize(64)));
  EXPECT_EQ(kwmd.kwmd().Stop(), 0) << kwmd.kwmd().output();
}

}  // namespace
}  // namespace e2e
