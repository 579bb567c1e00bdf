// kwmd's gRPC server moved from port to port by SIGHUP while outside clients keep calling
// through it, unary and streaming, with and without logins: every restart purges the clients
// with calls in flight, and kwmd neither crashes (the sanitizer builds report nothing) nor keeps
// anything of them (descriptors, threads, connections to the service daemon).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/GrpcProxyFixture.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/PamLogin.h"
#include "tests/support/TestServiceProcess.h"

namespace e2e {
namespace {

// Enough restarts with calls in flight that one freeing what a pending batch writes into shows
// in the sanitizer builds.
constexpr int kMoves = 150;
constexpr int kCallers = 8;

struct SoakRow {
  const char* what;
  bool logins;
};

class ProxyRestartSoakTest : public ::testing::TestWithParam<SoakRow> {
 protected:
  kwmtest::TestServiceProcess service_;
  kwmtest::TempDir pamDir_;
  kwmtest::PamFiles pam_{pamDir_};
  ProxyKwmd kwmd_;
};

// The statuses the callers saw, by code.
class StatusTally {
 public:
  void Add(const grpc::Status& status) {
    std::lock_guard<std::mutex> hold(lock_);
    ++counts_[status.error_code()];
    if (!Expected(status.error_code()) && unexpected_.size() < 5) {
      unexpected_.push_back(std::to_string(status.error_code()) + " " + status.error_message());
    }
  }
  int Count(grpc::StatusCode code) {
    std::lock_guard<std::mutex> hold(lock_);
    return counts_[code];
  }
  std::vector<std::string> Unexpected() {
    std::lock_guard<std::mutex> hold(lock_);
    return unexpected_;
  }

 private:
  // Answered, or ended by the restart: refused while the server moved (UNAVAILABLE), cancelled
  // by its stop (CANCELLED).
  static bool Expected(grpc::StatusCode code) {
    return code == grpc::StatusCode::OK || code == grpc::StatusCode::UNAVAILABLE ||
           code == grpc::StatusCode::CANCELLED;
  }
  std::mutex lock_;
  std::map<grpc::StatusCode, int> counts_;
  std::vector<std::string> unexpected_;
};

void AddLogin(grpc::ClientContext& context, bool logins) {
  if (!logins) return;
  context.AddMetadata("username", "alice");
  context.AddMetadata("password", "alice-pw-1");
}

void SetDeadline(grpc::ClientContext& context) {
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
}

// One round of a caller: a unary Echo and a short stream on `stub`.
void CallOnce(kwmtest::TestService::Stub& stub, bool logins, StatusTally& tally) {
  {
    grpc::ClientContext context;
    SetDeadline(context);
    AddLogin(context, logins);
    kwmtest::Blob request, reply;
    tally.Add(stub.Echo(&context, request, &reply));
  }
  grpc::ClientContext context;
  SetDeadline(context);
  AddLogin(context, logins);
  kwmtest::StreamRequest request;
  request.set_count(3);
  // The daemon answers late: a restart finds the internal calls waiting for its metadata.
  request.set_delay_ms(5);
  auto reader = stub.Stream(&context, request);
  kwmtest::StreamReply reply;
  while (reader->Read(&reply)) {
  }
  tally.Add(reader->Finish());
}

TEST_P(ProxyRestartSoakTest, GrpcPortMovesUnderProxiedCalls) {
  const SoakRow& row = GetParam();
  ASSERT_TRUE(service_.ok());
  ProxyKwmd::Options options = ProxyKwmd::For(service_.target());
  options.trace = false;
  options.requireLogins = row.logins;
  if (row.logins) {
    kwmd_.kwmd().SetEnvironment(kwmtest::PamChildEnvironment(pam_));
    kwmtest::InstallLoginClasses(kwmd_.kwmd().root());
  }
  const std::vector<int> ports = kwmtest::ClosedLoopbackPorts(2);
  ASSERT_EQ(ports.size(), 2u);
  ASSERT_TRUE(kwmd_.Start(options)) << kwmd_.kwmd().output();
  ASSERT_TRUE(kwmd_.MoveGrpcServer(options, ports[0])) << kwmd_.kwmd().output();
  const pid_t pid = kwmd_.kwmd().pid();
  {
    // The first login opens the account files for good: that is not the soak's.
    StatusTally first;
    CallOnce(*kwmd_.NewStub(), row.logins, first);
    ASSERT_EQ(first.Count(grpc::StatusCode::OK), 2) << kwmd_.kwmd().output();
    ASSERT_TRUE(kwmtest::WaitFor([&] { return TcpConnectionsTo(pid, service_.port()) == 0; }));
  }
  const int descriptorsAtStart = OpenDescriptors(pid);
  const int threadsAtStart = OwnThreads(pid);

  std::atomic<int> port{ports[0]};
  std::atomic<bool> done{false};
  StatusTally tally;
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      int channelPort = 0;
      std::unique_ptr<kwmtest::TestService::Stub> stub;
      while (!done) {
        if (channelPort != port) {
          channelPort = port;
          stub = kwmtest::TestService::NewStub(
              ChannelTo("127.0.0.1:" + std::to_string(channelPort)));
        }
        CallOnce(*stub, row.logins, tally);
      }
    });
  }
  for (int move = 1; move <= kMoves; ++move) {
    // Every move waits until calls went through at the new port, so that each restart finds
    // clients with calls in flight.
    const int answered = tally.Count(grpc::StatusCode::OK);
    EXPECT_TRUE(kwmtest::WaitFor([&] { return tally.Count(grpc::StatusCode::OK) > answered; }))
        << "no call answered after move " << move - 1;
    const bool moved = kwmd_.MoveGrpcServer(options, ports[move % 2]);
    port = ports[move % 2];
    EXPECT_TRUE(moved) << "move " << move << "\n" << kwmd_.kwmd().output();
    if (!moved) break;  // the callers are stopped and joined below all the same
  }
  done = true;
  for (std::thread& caller : callers) caller.join();

  EXPECT_GE(tally.Count(grpc::StatusCode::OK), kMoves);
  EXPECT_THAT(tally.Unexpected(), ::testing::IsEmpty());
  ASSERT_TRUE(kwmd_.kwmd().running()) << kwmd_.kwmd().output();
  // Every client has gone: kwmd holds what it held before, with no channel to the daemon left.
  EXPECT_TRUE(kwmtest::WaitFor([&] {
    return OpenDescriptors(pid) <= descriptorsAtStart &&
           OwnThreads(pid) <= threadsAtStart &&
           TcpConnectionsTo(pid, service_.port()) == 0;
  })) << OpenDescriptors(pid) << " descriptors (" << descriptorsAtStart << " before), "
      << OwnThreads(pid) << " threads (" << threadsAtStart << " before), "
      << TcpConnectionsTo(pid, service_.port()) << " connections to the daemon";
  EXPECT_EQ(kwmd_.kwmd().Stop(), 0) << kwmd_.kwmd().output();
}

INSTANTIATE_TEST_SUITE_P(Logins, ProxyRestartSoakTest,
                         ::testing::Values(SoakRow{"WithoutLogins", false},
                                           SoakRow{"WithLogins", true}),
                         [](const ::testing::TestParamInfo<SoakRow>& info) {
                           return std::string(info.param.what);
                         });

}  // namespace
}  // namespace e2e
