// 100 configuration changes that move the Thrift and the gRPC port by turns, under calls of a
// Thrift and a gRPC client that follow the ports: kwmd keeps serving, every call is answered or
// refused within its bound, and kwmd's descriptors come back to what they were.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "test_service.grpc.pb.h"
#include "tests/e2e/KwmdFixture.h"
#include "tests/support/LoopbackPort.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

int OpenDescriptors(pid_t pid) { return ProcessEntries(pid, "fd"); }

class ReloadSoakTest : public SampleServiceTest {
 protected:
  std::string Config(int thriftPort, int grpcPort) {
    return Kwmd::WithThriftPort(Kwmd::ConfigText(ServiceAddress(), 8, false), thriftPort) +
           "system services extension-service request-response grpc clear-text = "
           "address=127.0.0.1 port=" + std::to_string(grpcPort) + "\n";
  }
};

TEST_F(ReloadSoakTest, AHundredAlternatingPortChangesUnderCalls) {
  const std::vector<int> ports = kwmtest::ClosedLoopbackPorts(4);
  ASSERT_EQ(ports.size(), 4u);
  const int thriftPorts[2] = {ports[0], ports[1]};
  const int grpcPorts[2] = {ports[2], ports[3]};
  Kwmd kwmd;
  ASSERT_TRUE(kwmd.Start(Config(thriftPorts[0], grpcPorts[0]))) << kwmd.output();
  const int descriptorsAtStart = OpenDescriptors(kwmd.pid());

  std::atomic<int> thriftPort{thriftPorts[0]}, grpcPort{grpcPorts[0]};
  std::atomic<bool> done{false};
  std::atomic<int> thriftAnswered{0}, grpcAnswered{0}, overBound{0}, wrongGrpcStatus{0};
  const auto bound = std::chrono::seconds(6);
  std::thread thriftCaller([&] {
    while (!done) {
      auto started = Clock::now();
      try {
        SampleConnection connection(thriftPort);
        sample_thrift::Caller caller;
        connection.client.WhoAmI(caller, sample_thrift::Empty());
        ++thriftAnswered;
      } catch (const std::exception&) {
        // Refused while its server restarted.
      }
      if (Clock::now() - started > bound) ++overBound;
    }
  });
  std::thread grpcCaller([&] {
    while (!done) {
      auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(grpcPort),
                                         grpc::InsecureChannelCredentials());
      auto stub = kwmtest::TestService::NewStub(channel);
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
      kwmtest::Blob request, reply;
      auto started = Clock::now();
      grpc::Status status = stub->Echo(&context, request, &reply);
      if (Clock::now() - started > bound) ++overBound;
      if (status.error_code() == grpc::StatusCode::UNAUTHENTICATED) {
        ++grpcAnswered;
      } else if (status.error_code() != grpc::StatusCode::UNAVAILABLE &&
                 status.error_code() != grpc::StatusCode::CANCELLED) {
        // Refused is UNAVAILABLE, or CANCELLED for a call its server's stop cancelled.
        ++wrongGrpcStatus;
        ADD_FAILURE() << status.error_code() << ": " << status.error_message();
      }
    }
  });

  for (int change = 1; change <= 100; ++change) {
    if (change % 2 == 1) {
      thriftPort = thriftPorts[(change / 2 + 1) % 2];
    } else {
      grpcPort = grpcPorts[(change / 2) % 2];
    }
    const bool reloaded = kwmd.Reload(Config(thriftPort, grpcPort));
    EXPECT_TRUE(reloaded) << "change " << change << "\n" << kwmd.output();
    if (!reloaded) break;  // the callers are stopped and joined below all the same
  }
  done = true;
  thriftCaller.join();
  grpcCaller.join();

  EXPECT_GT(thriftAnswered, 0);
  EXPECT_GT(grpcAnswered, 0);
  EXPECT_EQ(overBound, 0);
  EXPECT_EQ(wrongGrpcStatus, 0);
  // Every connection of the callers has ended: kwmd holds what it held at the start.
  EXPECT_TRUE(kwmtest::WaitFor([&] { return OpenDescriptors(kwmd.pid()) <= descriptorsAtStart; }))
      << OpenDescriptors(kwmd.pid()) << " open, " << descriptorsAtStart << " at the start";
  EXPECT_EQ(kwmd.Stop(), 0) << kwmd.output();
}

}  // namespace
}  // namespace e2e
