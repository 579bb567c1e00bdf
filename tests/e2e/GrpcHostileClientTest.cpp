// kwmd's gRPC port against clients that break HTTP/2's rules or never log in, written by hand
// (tests/support/RawHttp2.h) as a hostile client would: what one connection can make kwmd
// spend stays bounded, and a bystander on another connection is served throughout.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/GrpcProxyFixture.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/RawHttp2.h"
#include "tests/support/TestServiceProcess.h"

namespace e2e {
namespace {

namespace h2 = kwmtest::http2;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;

long RssKb(pid_t pid) { return ProcessStatusKb(pid, "VmRSS:"); }

// Calls Echo on a connection of its own again and again until stopped, keeping the slowest.
class Bystander {
 public:
  explicit Bystander(const ProxyKwmd& kwmd) : stub_(kwmd.NewStub()) {
    thread_ = std::thread([this] {
      while (!done_) {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
        kwmtest::Blob request, reply;
        grpc::Status status;
        const long took =
            kwmtest::MillisOf([&] { status = stub_->Echo(&context, request, &reply); });
        if (!status.ok()) ++failures_;
        ++calls_;
        if (took > slowestMs_) slowestMs_ = took;
      }
    });
  }
  ~Bystander() { Stop(); }
  void Stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long slowestMs() const { return slowestMs_; }
  int calls() const { return calls_; }
  int failures() const { return failures_; }

 private:
  std::unique_ptr<kwmtest::TestService::Stub> stub_;
  std::atomic<bool> done_{false};
  std::atomic<long> slowestMs_{0};
  std::atomic<int> calls_{0}, failures_{0};
  std::thread thread_;
};

class GrpcHostileClientTest : public ::testing::Test {
 protected:
  void StartKwmd(const std::string& grpcAttributes = "", bool requireLogins = false) {
    ASSERT_TRUE(service_.ok());
    options_ = ProxyKwmd::For(service_.target());
    options_.grpcAttributes = grpcAttributes;
    options_.requireLogins = requireLogins;
    ASSERT_TRUE(kwmd_.Start(options_)) << kwmd_.kwmd().output();
    // A first call sets up what every call uses (the core's own threads and pools).
    ASSERT_TRUE(Echo().ok()) << kwmd_.kwmd().output();
    idleRssKb_ = RssKb(pid());
  }
  void TearDown() override {
    if (kwmd_.kwmd().running()) {
      EXPECT_EQ(kwmd_.kwmd().Stop(), 0) << kwmd_.kwmd().output();
    }
  }
  grpc::Status Echo() {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    kwmtest::Blob request, reply;
    return kwmd_.NewStub()->Echo(&context, request, &reply);
  }
  pid_t pid() { return kwmd_.kwmd().pid(); }
  bool TracesHold(const std::string& text) {
    return kwmtest::WaitFor([&] { return kwmd_.kwmd().Traces().find(text) != std::string::npos; });
  }

  kwmtest::TestServiceProcess service_;
  ProxyKwmd::Options options_;
  ProxyKwmd kwmd_;
  long idleRssKb_ = 0;
};

const std::string kEchoPath = kwmtest::TestServiceProcess::MethodPath("Echo");

// Streams opened and reset at once, as fast as the client can write them: kwmd ends the
// connection, its memory stays near idle, and the bystander is served meanwhile.
TEST_F(GrpcHostileClientTest, ResetStreamFloodEndsItsConnection) {
  StartKwmd();
  Bystander bystander(kwmd_);
  const int streams = kSanitized ? 10000 : 50000;
  h2::Connection flood(kwmd_.grpcPort());
  ASSERT_TRUE(flood.Send(h2::ClientPreface()));
  const std::string headers = h2::GrpcRequestHeaders(kEchoPath);
  std::string burst;
  int sent = 0;
  long peakKb = 0;
  for (uint32_t id = 1; sent < streams && !flood.EndedByServer(); id += 2, ++sent) {
    burst += h2::Frame(h2::kHeaders, h2::kEndHeaders, id, headers) + h2::ResetStream(id);
    if (burst.size() >= 64 * 1024) {
      if (!flood.Send(burst)) break;
      burst.clear();
      peakKb = std::max(peakKb, RssKb(pid()));
    }
  }
  flood.Send(burst);
  EXPECT_TRUE(kwmtest::WaitFor([&] { return flood.EndedByServer(); }))
      << sent << " streams sent";
  // Ended for its resets, or for the header blocks of calls that never came that far.
  EXPECT_TRUE(kwmtest::WaitFor([&] {
    const std::string traces = kwmd_.kwmd().Traces();
    return traces.find("resets streams faster than it completes them") != std::string::npos ||
           traces.find("bytes that no call accounts for") != std::string::npos;
  }));
  bystander.Stop();
  EXPECT_GT(bystander.calls(), 0);
  EXPECT_EQ(bystander.failures(), 0);
  // The core makes a call of every stream it has read before kwmd sees the first: a flood
  // sent whole before the check comes (about 7 MB at once) takes the core's memory for as long
  // as those calls take to go (the peak is shown, not bounded); the rest is cut off at once.
  if (!kSanitized) {
    EXPECT_LT(bystander.slowestMs(), 1000);
  }
  std::printf("reset flood: %d streams sent, RSS idle %ld kB, peak %ld kB, bystander slowest "
              "%ld ms\n", sent, idleRssKb_, peakKb, bystander.slowestMs());
  // The address sanitizer keeps freed memory in its quarantine.
  if (!kSanitized) {
    EXPECT_TRUE(kwmtest::WaitFor([&] { return RssKb(pid()) < idleRssKb_ + 50 * 1024; }, 5000))
        << RssKb(pid()) << " kB, idle " << idleRssKb_;
    std::printf("reset flood: RSS %ld kB after the connection ended\n", RssKb(pid()));
  }
  EXPECT_TRUE(Echo().ok());
}

// A header block that never ends, from a client that never acknowledges kwmd's SETTINGS.
TEST_F(GrpcHostileClientTest, EndlessContinuationIsCutOff) {
  StartKwmd();
  Bystander bystander(kwmd_);
  h2::Connection flood(kwmd_.grpcPort());
  ASSERT_TRUE(flood.Send(h2::ClientPreface()));
  // A first frame of the block, then CONTINUATION frames full of small headers.
  ASSERT_TRUE(flood.Send(h2::Frame(h2::kHeaders, 0, 1, h2::GrpcRequestHeaders(kEchoPath))));
  std::string chunk;
  while (chunk.size() < 16000) chunk += h2::HeaderBlock({{"x-flood", std::string(100, 'a')}});
  std::string burst;
  for (int i = 0; i < 16; ++i) burst += h2::Frame(h2::kContinuation, 0, 1, chunk);
  const size_t limit = size_t(kSanitized ? 200 : 1000) << 20;
  size_t sentBytes = 0;
  long peakKb = 0;
  const Clock::time_point started = Clock::now();
  while (sentBytes < limit && Clock::now() - started < std::chrono::seconds(20)) {
    if (!flood.Send(burst)) break;
    sentBytes += burst.size();
    peakKb = std::max(peakKb, RssKb(pid()));
  }
  bystander.Stop();
  std::printf("continuation flood: %zu MB sent, ended by kwmd: %d, RSS idle %ld kB, peak %ld kB, "
              "bystander slowest %ld ms\n", sentBytes >> 20, int(flood.EndedByServer()),
              idleRssKb_, peakKb, bystander.slowestMs());
  EXPECT_TRUE(kwmtest::WaitFor([&] { return flood.EndedByServer(); })) << (sentBytes >> 20)
                                                                        << " MB sent";
  EXPECT_TRUE(TracesHold("bytes that no call accounts for"));
  if (!kSanitized) {
    EXPECT_LT(peakKb, idleRssKb_ + 100 * 1024);
  }
  EXPECT_EQ(bystander.failures(), 0);
  EXPECT_TRUE(Echo().ok());
}

// The output of one call made with h2 (tests/e2e/h2_grpc_call.py) to kwmd's gRPC port.
std::string H2Call(int port, const std::string& arguments) {
  const std::string command = "/usr/bin/python3 " H2_GRPC_CALL_PY " --port " +
                              std::to_string(port) + " --path " + kEchoPath + " " + arguments +
                              " 2>&1";
  return OutputOf(command).text;
}

// A message flagged compressed whose encoding the call names as unknown, or not at all: the
// core takes "grpc-encoding" before kwmd sees the call's metadata, and message flags are not
// shown to a server, so neither kwmd nor a setting of the core's can refuse it; what the core
// does with it is pinned here. The serving daemon gets the bytes as they came (Echo sends
// them back), and the client OK. A known encoding over bytes it cannot decode is the core's
// to refuse: it resets the stream.
TEST_F(GrpcHostileClientTest, CompressedFlagWithoutAKnownEncodingIsCarriedAsItCame) {
  StartKwmd();
  struct Row {
    const char* what;
    std::string arguments;
    std::vector<std::string> expected;
  };
  const std::string request = " --message-hex 0a0161 --compressed-flag";
  const Row rows[] = {
      {"unknown encoding", "--header grpc-encoding=bogus" + request,
       {"data 8", "grpc-status=0"}},
      {"no encoding", request, {"data 8", "grpc-status=0"}},
      {"gzip over bytes that are none", "--header grpc-encoding=gzip" + request, {"reset 2"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string output = H2Call(kwmd_.grpcPort(), row.arguments);
    for (const std::string& line : row.expected) EXPECT_THAT(output, HasSubstr(line));
    EXPECT_THAT(output, HasSubstr("end"));
  }
  EXPECT_TRUE(Echo().ok());
}

// Metadata over the gRPC object's max-metadata-size is the core's to refuse: the call never
// reaches kwmd (the core may end the connection with it: the header block was not read whole),
// and the next client is served.
TEST_F(GrpcHostileClientTest, MetadataOverTheBoundIsRefusedByTheCore) {
  StartKwmd(" max-metadata-size=4096");
  auto call = [&](size_t valueBytes) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    context.AddMetadata("x-large", std::string(valueBytes, 'v'));
    kwmtest::Blob request, reply;
    return kwmd_.NewStub()->Echo(&context, request, &reply);
  };
  EXPECT_TRUE(call(1000).ok());
  const grpc::Status refused = call(64 * 1024);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(refused.error_message(), "received initial metadata size exceeds limit");
  EXPECT_TRUE(call(1000).ok());
}

}  // namespace
}  // namespace e2e
