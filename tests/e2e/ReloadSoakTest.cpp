// 100 configuration changes that move the Thrift and the gRPC port by turns, under calls of a
// Thrift and a gRPC client that follow the ports: kwmd keeps serving, every call is answered or
// refused within its bound, and kwmd's descriptors come back to what they were. And 1,000
// reloads of a large configuration under calls on both servers, whose service daemon every call
// looks up in it: every call is answered, and kwmd's memory stays where it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sample.grpc.pb.h"
#include "test_service.grpc.pb.h"
#include "tests/e2e/KwmdFixture.h"
#include "tests/support/LoopbackPort.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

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

// A configuration of both servers and 5,000 service daemons (about 400 KB), reloaded 1,000 times
// while a Thrift client and a gRPC client call the sample API, each call looking its service
// daemon's address up in the configuration being replaced. Every call is answered; kwmd's RSS
// after the last reload is within a few MB of its RSS after the first.
TEST_F(ReloadSoakTest, AThousandReloadsOfALargeConfigurationUnderCallsKeepTheMemory) {
  const int reloads = kSanitized ? 100 : 1000;
  const std::vector<int> ports = kwmtest::ClosedLoopbackPorts(2);
  ASSERT_EQ(ports.size(), 2u);
  auto config = [&](int reload) {
    std::string text =
        Config(ports[0], ports[1]) +
        "system services extension-service request-response grpc = sessions=8 "
        "skip-authentication=true\n";
    for (int d = 0; d < 5000; ++d) {
      text += "system services extension-service service-daemon daemon-" + std::to_string(d) +
              " = address=127.0.0.1:" + std::to_string(10000 + (d + reload) % 50000) + "\n";
    }
    return text;
  };
  Kwmd kwmd;
  ASSERT_TRUE(kwmd.Start(config(0))) << kwmd.output();

  std::atomic<bool> done{false};
  std::atomic<int> thriftAnswered{0}, grpcAnswered{0}, failed{0};
  std::thread thriftCaller([&] {
    try {
      SampleConnection connection(ports[0]);
      while (!done) {
        sample_thrift::Caller caller;
        connection.client.WhoAmI(caller, sample_thrift::Empty());
        ++thriftAnswered;
      }
    } catch (const std::exception& e) {
      ++failed;
      ADD_FAILURE() << "Thrift: " << e.what();
    }
  });
  std::thread grpcCaller([&] {
    auto stub = sample::Sample::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(ports[1]), grpc::InsecureChannelCredentials()));
    while (!done) {
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
      sample::Empty request;
      sample::Caller reply;
      grpc::Status status = stub->WhoAmI(&context, request, &reply);
      if (status.ok()) {
        ++grpcAnswered;
      } else {
        ++failed;
        ADD_FAILURE() << "gRPC: " << status.error_code() << " " << status.error_message();
        return;
      }
    }
  });

  const auto started = Clock::now();
  long firstKb = 0;
  int thriftAnsweredAtFirst = 0, grpcAnsweredAtFirst = 0;
  for (int reload = 1; reload <= reloads && failed == 0; ++reload) {
    const bool reloaded = kwmd.Reload(config(reload));
    EXPECT_TRUE(reloaded) << "reload " << reload << "\n" << kwmd.output().substr(0, 4096);
    if (!reloaded) break;
    if (reload == 1) {
      firstKb = ProcessStatusKb(kwmd.pid(), "VmRSS:");
      thriftAnsweredAtFirst = thriftAnswered;
      grpcAnsweredAtFirst = grpcAnswered;
    }
  }
  const long lastKb = ProcessStatusKb(kwmd.pid(), "VmRSS:");
  const auto took = Clock::now() - started;
  // The callers were answered while the reloads ran, not only before or after them.
  EXPECT_GT(thriftAnswered, thriftAnsweredAtFirst);
  EXPECT_GT(grpcAnswered, grpcAnsweredAtFirst);
  done = true;
  thriftCaller.join();
  grpcCaller.join();

  RecordProperty("first_reload_rss_kb", static_cast<int>(firstKb));
  RecordProperty("last_reload_rss_kb", static_cast<int>(lastKb));
  RecordProperty("thrift_calls", thriftAnswered.load());
  RecordProperty("grpc_calls", grpcAnswered.load());
  RecordProperty("reloads_ms", static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_EQ(failed, 0);
  EXPECT_LT(took, std::chrono::seconds(kSanitized ? 240 : 120));
  if (!kSanitized) {
    EXPECT_LT(lastKb - firstKb, 8 * 1024) << "after the first reload " << firstKb
                                           << " kB, after reload " << reloads << " " << lastKb
                                           << " kB";
  }
  EXPECT_EQ(kwmd.Stop(), 0) << kwmd.output().substr(0, 4096);
  EXPECT_EQ(kwmd.output().find("Sanitizer"), std::string::npos) << kwmd.output();
}

}  // namespace
}  // namespace e2e
