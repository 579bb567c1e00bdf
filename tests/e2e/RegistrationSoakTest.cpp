// Hot registration under load: 64 Thrift clients call an RPC of kwmtest (which imports
// regmiddle, which imports regleaf) through a real kwmd while another process re-registers the
// three packages in turn. The upgrade barrier's promise, seen from outside: every call is
// answered with its reply or refused as blocked, every registration goes through or is refused
// with the registry's text, and nothing freed is read (the sanitizer build runs this too).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thrift/TApplicationException.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include "libkwm/infra/GrpcCall.h"
#include "tests/e2e/RegistrationFixture.h"

namespace e2e {
namespace {

using apache::thrift::TApplicationException;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr int kCallers = 64;
constexpr int kRegistrations = 300;
constexpr int kRetries = 100;

const std::string kBlocked =
    std::string(
        "TMultiplexedProcessor: RPC Execution for method Echo failed with status: "
        "GRPC_STATUS_UNAVAILABLE Details: ") +
    kGrpcCallBlockedText;

// How one caller's calls ended.
struct Tally {
  long replies = 0;
  long blocked = 0;
  long unexpected = 0;
  std::string firstUnexpected;

  void Unexpected(const std::string& what) {
    if (unexpected++ == 0) firstUnexpected = what;
  }
};

// Calls Echo until `stop`, pausing a random time between calls so that the barrier finds moments
// without a call in flight. The pause scales with the caller's own call time (up to 50 times
// it, 25 on average), so that every build and machine load gives the barrier gaps as often:
// each caller is then in a call about 4 % of the time, and all 64 are out of one about 7 % of
// the time.
void CallUntilStopped(int port, int caller, const std::atomic<bool>& stop, Tally& tally) {
  std::mt19937 random(caller);
  std::uniform_real_distribution<double> pauseFactor(0, 50);
  double callUs = 500;  // running mean of this caller's call time
  try {
    TopConnection connection("127.0.0.1", port, "kwmtest.TestService");
    for (int n = 0; !stop.load(); ++n) {
      const registration_thrift::Top request = SampleTop(caller * 1000000 + n);
      registration_thrift::Top reply;
      const auto start = std::chrono::steady_clock::now();
      try {
        connection.client.Echo(reply, request);
        if (reply == request) {
          ++tally.replies;
        } else {
          tally.Unexpected("a reply that differs from the request");
        }
      } catch (const TApplicationException& e) {
        if (e.getType() == 7 && e.what() == kBlocked) {
          ++tally.blocked;
        } else {
          tally.Unexpected(e.what());
        }
      }
      const std::chrono::duration<double, std::micro> took =
          std::chrono::steady_clock::now() - start;
      callUs = 0.9 * callUs + 0.1 * took.count();
      std::this_thread::sleep_for(
          std::chrono::microseconds(static_cast<long>(pauseFactor(random) * callUs)));
    }
  } catch (const std::exception& e) {
    tally.Unexpected(std::string("connection lost: ") + e.what());
  }
}

TEST_F(RegistrationTest, HotRegistrationUnderLoadKeepsTheBarriersPromise) {
  StartKwmd(ConfigText(kCallers + 8, false));
  // Every registration names the target: each one then sets it again on the RPCs that the
  // callers are reading (only a value that differs is written).
  RegisterAll("v0", {"--target", service_->target()});

  std::atomic<bool> stop{false};
  std::vector<Tally> tallies(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] { CallUntilStopped(kwmd_.port(), i, stop, tallies[i]); });
  }
  DaemonProcess registrar;
  const int status =
      registrar.Run({SOAK_REGISTRAR_PATH, "--port", std::to_string(kwmd_.port()), "--target",
                     service_->target(), "--count", std::to_string(kRegistrations), "--retries",
                     std::to_string(kRetries), "--gap-ms", "40"},
                    180000);
  stop = true;
  for (std::thread& caller : callers) caller.join();

  Tally total;
  for (const Tally& tally : tallies) {
    total.replies += tally.replies;
    total.blocked += tally.blocked;
    if (tally.unexpected != 0 && total.unexpected == 0)
      total.firstUnexpected = tally.firstUnexpected;
    total.unexpected += tally.unexpected;
  }
  const std::string registrations = registrar.output();
  std::printf("calls: %ld replies, %ld blocked, %ld unexpected\n%s", total.replies, total.blocked,
              total.unexpected, registrations.c_str());
  EXPECT_EQ(status, 0) << registrations;
  EXPECT_EQ(total.unexpected, 0) << total.firstUnexpected;
  EXPECT_GT(total.replies, 0);
  EXPECT_THAT(registrations, Not(HasSubstr("registered 0 at once and 0 after")));

  // With the callers gone, the next registration goes through and the next call sees it: only
  // the new version of regleaf knows field 2.
  TopConnection connection("127.0.0.1", kwmd_.port(), "kwmtest.TestService");
  registration_thrift::Top withExtra = SampleTop(1), reply;
  withExtra.middle.leaf.__set_extra(42);
  try {
    connection.client.Echo(reply, withExtra);
    ADD_FAILURE() << "field 2 of Leaf was known before it was registered";
  } catch (const TApplicationException& e) {
    EXPECT_THAT(e.what(), HasSubstr("GRPC_STATUS_INVALID_ARGUMENT"));
  }
  std::string printed;
  ASSERT_EQ(Register("regleaf", RegisteredPackageText("regleaf", "final", "", true),
                     {"--target", service_->target()}, &printed),
            0)
      << printed;
  connection.client.Echo(reply, withExtra);
  EXPECT_EQ(reply, withExtra);
}

}  // namespace
}  // namespace e2e
