// Streaming RPCs end to end: a real kwmd process, a real mosquitto broker on a free port, the
// grpc++ test service behind kwmd, Thrift-compiler clients of the test service's Thrift form,
// and libmosquitto subscribers subscribed before each call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <thrift/TApplicationException.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "TestService.h"
#include "tests/e2e/KwmdFixture.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/MosquittoBroker.h"
#include "tests/support/Sanitized.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestServiceProcess.h"

namespace e2e {
namespace {

using apache::thrift::TApplicationException;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TMemoryBuffer;
using kwmtest::MqttSubscriber;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const char kStatusOk[] = "Status: GRPC_STATUS_OK";
const char kExceptionPrefix[] =
    "TMultiplexedProcessor: RPC Execution for method Stream failed with status: ";

struct StreamConnection : KwmdConnection {
  explicit StreamConnection(int port)
      : KwmdConnection(port, "kwmtest.TestService"), client(multiplexed) {}
  kwmtest_thrift::TestServiceClient client;
};

kwmtest_thrift::StreamRequest Request(int count, int delayMs = 0) {
  kwmtest_thrift::StreamRequest request;
  request.__set_count(count);
  if (delayMs > 0) request.__set_delay_ms(delayMs);
  return request;
}

// What the test service sends as reply `index` of `request` (the service's own rule).
kwmtest_thrift::StreamReply SentReply(const kwmtest_thrift::StreamRequest& request, int index) {
  kwmtest_thrift::StreamReply reply;
  if (index == request.empty_at) return reply;  // all defaults: no field at all
  reply.__set_index(index);
  int size = index == request.large_at ? request.large_size : request.payload_size;
  if (size <= 0) {
    reply.__set_payload("reply " + std::to_string(index));
  } else {
    std::string payload(static_cast<size_t>(size), '\0');
    for (int i = 0; i < size; ++i) payload[static_cast<size_t>(i)] = static_cast<char>('a' + (index + i) % 26);
    reply.__set_payload(payload);
  }
  return reply;
}

kwmtest_thrift::StreamReply Decode(const std::string& bytes) {
  auto buffer = std::make_shared<TMemoryBuffer>(
      reinterpret_cast<uint8_t*>(const_cast<char*>(bytes.data())),
      static_cast<uint32_t>(bytes.size()));
  TBinaryProtocol protocol(buffer);
  kwmtest_thrift::StreamReply reply;
  reply.read(&protocol);
  EXPECT_EQ(buffer->available_read(), 0u) << "bytes after the result struct";
  return reply;
}

std::vector<std::string> Payloads(const std::vector<MqttSubscriber::Message>& messages) {
  std::vector<std::string> payloads;
  for (const auto& message : messages) payloads.push_back(message.payload);
  return payloads;
}

// Whether `messages` hold a status text (the last message of a request).
bool HasStatus(const std::vector<MqttSubscriber::Message>& messages) {
  for (const auto& message : messages) {
    if (message.payload.rfind("Status: ", 0) == 0) return true;
  }
  return false;
}

// The text of the TApplicationException that `call` throws; fails the test without one.
template <typename Call>
std::string ExceptionOf(Call call) {
  try {
    call();
  } catch (const TApplicationException& e) {
    EXPECT_EQ(e.getType(), 7) << e.what();
    return e.what();
  }
  ADD_FAILURE() << "no TApplicationException";
  return "";
}

class StreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { broker_ = new kwmtest::MosquittoBroker(); }
  static void TearDownTestSuite() {
    delete broker_;
    broker_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(broker_->Running());
    ASSERT_TRUE(service_.ok());
  }
  void TearDown() override {
    if (kwmd_.running()) {
      EXPECT_EQ(kwmd_.Stop(), 0) << kwmd_.output();
    }
  }

  static std::string Descriptor() { return ReadWholeFile(TEST_SERVICE_DESCRIPTOR_PATH); }
  // The lines of kwmd's trace file that hold `text`.
  std::string TracesHolding(const std::string& text) {
    std::istringstream traces(kwmd_.Traces());
    std::string lines;
    for (std::string line; std::getline(traces, line);) {
      if (line.find(text) != std::string::npos) lines += line + "\n";
    }
    return lines;
  }
  static std::string BrokerAddress(int port) { return "127.0.0.1:" + std::to_string(port); }

  void StartKwmd(const std::string& descriptor = Descriptor(), int brokerPort = 0,
                 const std::string& extraConfig = "") {
    std::string config = Kwmd::ConfigText("127.0.0.1:1") +
                         "system services extension-service service-daemon kwm-test-service = "
                         "address=" +
                         service_.target() + "\n" + extraConfig;
    ASSERT_TRUE(kwmd_.Start(config, "", 0, {{"test_service.json", descriptor}},
                            {"--mqtt", BrokerAddress(brokerPort ? brokerPort : broker_->Port())}))
        << kwmd_.output();
  }

  std::unique_ptr<MqttSubscriber> Subscribe(const std::string& topic,
                                            kwmtest::MosquittoBroker* broker = broker_) {
    auto subscriber = std::make_unique<MqttSubscriber>(broker->Host(), broker->Port());
    EXPECT_TRUE(subscriber->Subscribe(topic));
    return subscriber;
  }

  kwmtest_thrift::StreamStats Stats() {
    StreamConnection connection(kwmd_.port());
    kwmtest_thrift::StreamStats stats;
    connection.client.Stats(stats, kwmtest_thrift::Blob());
    return stats;
  }

  // Runs one stream on `connection` and returns what the topic received up to the status text.
  std::vector<MqttSubscriber::Message> RunStream(StreamConnection& connection,
                                                 const kwmtest_thrift::StreamRequest& request,
                                                 const std::string& topic, size_t expected,
                                                 kwmtest::MosquittoBroker* broker = broker_) {
    auto subscriber = Subscribe(topic, broker);
    EXPECT_TRUE(connection.client.Stream(request, topic));
    EXPECT_TRUE(subscriber->WaitForMessages(expected, 20000));
    return subscriber->Messages();
  }

  static kwmtest::MosquittoBroker* broker_;
  kwmtest::TestServiceProcess service_;
  Kwmd kwmd_;
};

kwmtest::MosquittoBroker* StreamTest::broker_ = nullptr;

// No program kwmd starts inherits a socket of its servers or its broker: every descriptor kwmd
// can reach is close-on-exec. What is left are the socket pairs that libraries keep to
// themselves (Thrift's interrupt ends, libmosquitto's wake-up pair).
TEST_F(StreamTest, KwmdDescriptorsAreCloseOnExec) {
  StartKwmd();
  StreamConnection streaming(kwmd_.port());
  EXPECT_EQ(RunStream(streaming, Request(1), "kwmtest/cloexec", 3).size(), 3u);
  StreamConnection idle(kwmd_.port());
  kwmtest_thrift::StreamStats stats;
  idle.client.Stats(stats, kwmtest_thrift::Blob());

  int privateEnds = 0;
  for (const OpenDescriptor& d : DescriptorsOf(kwmd_.pid())) {
    if (d.fd <= 2 || d.closeOnExec) continue;
    EXPECT_TRUE(d.unixSocket) << "descriptor " << d.fd << " (" << d.target << ")";
    ++privateEnds;
  }
  // Three of Thrift's, two of the streaming client's publisher.
  EXPECT_EQ(privateEnds, 5);
}

TEST_F(StreamTest, EveryReplyThenTheEmptyEndThenTheStatusText) {
  StartKwmd();
  EXPECT_THAT(kwmd_.output(), HasSubstr("MQTT broker " + BrokerAddress(broker_->Port())));
  struct Row {
    const char* what;
    kwmtest_thrift::StreamRequest request;
    std::string status;
  };
  std::vector<Row> rows;
  rows.push_back({"three replies", Request(3), kStatusOk});
  rows.push_back({"no reply", Request(0), kStatusOk});
  Row notFound{"status 5 with details", Request(1), "Status: GRPC_STATUS_NOT_FOUND, Details: d"};
  notFound.request.__set_code(5);
  notFound.request.__set_details("d");
  rows.push_back(notFound);
  Row bare{"status 5, empty details", Request(0), "Status: GRPC_STATUS_NOT_FOUND, Details: "};
  bare.request.__set_code(5);
  rows.push_back(bare);
  Row heartbeat{"an all-defaults reply mid-stream", Request(3), kStatusOk};
  heartbeat.request.__set_empty_at(2);
  rows.push_back(heartbeat);
  Row large{"1 MiB between small replies", Request(3), kStatusOk};
  large.request.__set_large_at(2);
  large.request.__set_large_size(1 << 20);
  rows.push_back(large);

  StreamConnection connection(kwmd_.port());
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const int count = row.request.count;
    std::string topic = "kwmtest/table/" + std::to_string(++n);
    std::vector<std::string> got =
        Payloads(RunStream(connection, row.request, topic, static_cast<size_t>(count) + 2));
    ASSERT_EQ(got.size(), static_cast<size_t>(count) + 2);
    for (int i = 1; i <= count; ++i) {
      SCOPED_TRACE(i);
      const std::string& bytes = got[static_cast<size_t>(i - 1)];
      // A reply is never the 0-byte end: an all-defaults one is the struct's field stop alone.
      if (i == row.request.empty_at) {
        EXPECT_EQ(bytes, std::string(1, '\0'));
      }
      EXPECT_EQ(Decode(bytes), SentReply(row.request, i));
    }
    EXPECT_EQ(got[static_cast<size_t>(count)], "");
    EXPECT_EQ(got.back(), row.status);
  }
}

TEST_F(StreamTest, AReplyThatDoesNotDecodeEndsTheStreamWithInternal) {
  // The descriptor gives the reply's first field another wire type than the service sends.
  std::string descriptor = Descriptor();
  std::string::size_type index = descriptor.find("\"index\"");
  ASSERT_NE(index, std::string::npos);
  std::string::size_type type = descriptor.find("PROTOBUF_C_TYPE_INT32", index);
  ASSERT_NE(type, std::string::npos);
  descriptor.replace(type, strlen("PROTOBUF_C_TYPE_INT32"), "PROTOBUF_C_TYPE_STRING");
  StartKwmd(descriptor);
  StreamConnection connection(kwmd_.port());
  std::vector<std::string> got = Payloads(RunStream(connection, Request(3), "kwmtest/bad", 2));
  EXPECT_EQ(got, (std::vector<std::string>{
                     "", "Status: GRPC_STATUS_INTERNAL, Details: Reply message of the service "
                         "daemon could not be decoded"}));
}

TEST_F(StreamTest, TopicsTheBrokerWouldRefuseAreRefusedBeforeTheCall) {
  StartKwmd();
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"", "the topic is empty"},
      {"a/+/b", "the topic holds a wildcard (\"+\" or \"#\")"},
      {"a/#", "the topic holds a wildcard (\"+\" or \"#\")"},
      {std::string(65536, 't'), "the topic is longer than 65535 bytes"},
      {"bad\xff", "the topic is not valid UTF-8"},
      {std::string("a\0b", 3), "the topic holds a NUL character"},
  };
  StreamConnection connection(kwmd_.port());
  for (const auto& topic : refused) {
    SCOPED_TRACE(topic.second);
    EXPECT_EQ(ExceptionOf([&] { connection.client.Stream(Request(1), topic.first); }),
              std::string(kExceptionPrefix) +
                  "GRPC_STATUS_INVALID_ARGUMENT Details: Invalid MQTT topic: " + topic.second);
  }
  EXPECT_EQ(Stats().started, 0);
  // The connection stays usable, and the longest valid topic goes through.
  std::string longest(65535, 't');
  EXPECT_EQ(Payloads(RunStream(connection, Request(0), longest, 2)).back(), kStatusOk);
}

TEST_F(StreamTest, ABrokerThatCannotBeReachedGivesUnavailableWithinTheConnectBound) {
  int closed = kwmtest::ClosedLoopbackPort();
  StartKwmd(Descriptor(), closed);
  StreamConnection connection(kwmd_.port());
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ExceptionOf([&] { connection.client.Stream(Request(1), "kwmtest/nobroker"); }),
            std::string(kExceptionPrefix) + "GRPC_STATUS_UNAVAILABLE Details: MQTT broker at " +
                BrokerAddress(closed) + " cannot be reached");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_EQ(Stats().started, 0);
}

TEST_F(StreamTest, TwoClientsGetExactlyTheirOwnMessagesAndOneClientsStreamsShareAThread) {
  StartKwmd();
  StreamConnection first(kwmd_.port());
  StreamConnection second(kwmd_.port());
  auto firstSubscriber = Subscribe("kwmtest/first");
  auto secondSubscriber = Subscribe("kwmtest/second");
  auto thirdSubscriber = Subscribe("kwmtest/third");
  kwmtest_thrift::StreamRequest small = Request(5, 5);
  small.__set_payload_size(10);
  kwmtest_thrift::StreamRequest big = Request(5, 5);
  big.__set_payload_size(20);
  ASSERT_TRUE(first.client.Stream(small, "kwmtest/first"));
  ASSERT_TRUE(second.client.Stream(big, "kwmtest/second"));
  // A second stream of the first client while its first one runs.
  ASSERT_TRUE(first.client.Stream(big, "kwmtest/third"));
  ASSERT_TRUE(firstSubscriber->WaitForMessages(7));
  ASSERT_TRUE(secondSubscriber->WaitForMessages(7));
  ASSERT_TRUE(thirdSubscriber->WaitForMessages(7));
  struct Expected {
    MqttSubscriber* subscriber;
    const kwmtest_thrift::StreamRequest* request;
  };
  for (const Expected& expected : {Expected{firstSubscriber.get(), &small},
                                   Expected{secondSubscriber.get(), &big},
                                   Expected{thirdSubscriber.get(), &big}}) {
    std::vector<std::string> got = Payloads(expected.subscriber->Messages());
    ASSERT_EQ(got.size(), 7u);
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(Decode(got[i - 1]), SentReply(*expected.request, i));
    EXPECT_EQ(got[5], "");
    EXPECT_EQ(got[6], kStatusOk);
  }
  // One stream thread per client: started once for each of the two clients.
  std::string traces = kwmd_.Traces();
  size_t started = 0;
  for (size_t at = traces.find("initialized and started successfully"); at != std::string::npos;
       at = traces.find("initialized and started successfully", at + 1)) {
    ++started;
  }
  EXPECT_EQ(started, 2u);
}

TEST_F(StreamTest, AServiceKilledMidStreamEndsTheStreamAndKwmdServesTheNextCall) {
  StartKwmd();
  StreamConnection connection(kwmd_.port());
  auto subscriber = Subscribe("kwmtest/killed");
  ASSERT_TRUE(connection.client.Stream(Request(1000, 10), "kwmtest/killed"));
  ASSERT_TRUE(subscriber->WaitForMessages(2));
  service_.Kill();
  ASSERT_TRUE(kwmtest::WaitFor([&] { return HasStatus(subscriber->Messages()); }, 10000));
  std::vector<std::string> got = Payloads(subscriber->Messages());
  ASSERT_GE(got.size(), 4u);
  for (size_t i = 0; i + 2 < got.size(); ++i) {
    EXPECT_EQ(Decode(got[i]), SentReply(Request(1000), static_cast<int>(i) + 1));
  }
  EXPECT_EQ(got[got.size() - 2], "");
  EXPECT_THAT(got.back(), StartsWith("Status: GRPC_STATUS_"));
  EXPECT_NE(got.back(), kStatusOk);

  // kwmd serves the next call (on a new connection: the connectivity watcher may end this one,
  // whose channel failed), one that needs no service daemon.
  StreamConnection next(kwmd_.port());
  EXPECT_EQ(ExceptionOf([&] { next.client.Stream(Request(1), "a/#"); }),
            std::string(kExceptionPrefix) +
                "GRPC_STATUS_INVALID_ARGUMENT Details: Invalid MQTT topic: the topic holds a "
                "wildcard (\"+\" or \"#\")");
}

TEST_F(StreamTest, AClientGoneMidStreamIsTornDownAndTheServiceSeesTheCancel) {
  StartKwmd();
  auto subscriber = Subscribe("kwmtest/gone");
  auto connection = std::make_unique<StreamConnection>(kwmd_.port());
  ASSERT_TRUE(connection->client.Stream(Request(1000, 10), "kwmtest/gone"));
  ASSERT_TRUE(subscriber->WaitForMessages(2));
  auto closed = std::chrono::steady_clock::now();
  connection.reset();
  ASSERT_TRUE(kwmtest::WaitFor([&] { return Stats().cancelled == 1; }, 10000));
  // Within the publisher's Wait bound (2 s) and disconnect bound (0.5 s), with room for a slow
  // machine.
  EXPECT_LT(std::chrono::steady_clock::now() - closed, std::chrono::seconds(5));
  // A whole stream of another client runs after the teardown: nothing more reached the topic
  // of the one that left, and its request never got a status text.
  StreamConnection other(kwmd_.port());
  size_t before = subscriber->Messages().size();
  EXPECT_EQ(Payloads(RunStream(other, Request(2), "kwmtest/after", 4)).back(), kStatusOk);
  EXPECT_EQ(subscriber->Messages().size(), before);
  EXPECT_FALSE(HasStatus(subscriber->Messages()));
}

TEST_F(StreamTest, ABrokerKilledMidStreamNeitherHangsNorCrashesKwmd) {
  kwmtest::MosquittoBroker broker;
  ASSERT_TRUE(broker.Running());
  StartKwmd(Descriptor(), broker.Port());
  auto subscriber = Subscribe("kwmtest/broker", &broker);
  {
    StreamConnection connection(kwmd_.port());
    ASSERT_TRUE(connection.client.Stream(Request(30, 10), "kwmtest/broker"));
    ASSERT_TRUE(subscriber->WaitForMessages(2));
    broker.Kill();
    // The stream goes on against a dead broker while the connection closes.
  }
  // kwmd still serves, and stops cleanly (TearDown).
  EXPECT_EQ(Stats().started, 1);
}

// While the broker takes nothing, what kwmd holds for it is bounded: its publisher holds at most
// max-unacknowledged messages and the stream thread reads no further replies, so gRPC's flow
// control holds the service back. After stall-timeout every stream of the client ends with
// UNAVAILABLE naming the stall, which the subscribers get once the broker resumes, and new
// streams are refused until then. A client that leaves during the stall is torn down at once.
TEST_F(StreamTest, AStalledBrokerBoundsWhatKwmdHoldsAndEndsTheStreamsNamingTheStall) {
  constexpr int kMaxUnacknowledged = 200;
  constexpr int kStreams = 8;
  const int replies = kwmtest::kSanitized ? 20000 : 300000;
  kwmtest::MosquittoBroker broker;
  ASSERT_TRUE(broker.Running());
  StartKwmd(Descriptor(), broker.Port(),
            "system services extension-service mqtt-broker = max-unacknowledged=" +
                std::to_string(kMaxUnacknowledged) + " stall-timeout=2\n" +
                "system services extension-service traceoptions flag notification\n");
  StreamConnection connection(kwmd_.port());
  ASSERT_EQ(Payloads(RunStream(connection, Request(1), "stall/first", 3, &broker)).back(),
            kStatusOk);
  const ProcessFigures idle = FiguresOf(kwmd_.pid());
  const std::string idleDescriptors = DescriptorListing(kwmd_.pid());
  RecordFigures("idle", idle);

  kwmtest_thrift::StreamRequest request = Request(replies);
  request.__set_payload_size(300);
  std::vector<std::unique_ptr<MqttSubscriber>> subscribers;
  for (int i = 0; i < kStreams; ++i) {
    subscribers.push_back(Subscribe("stall/" + std::to_string(i), &broker));
  }
  auto leaving = std::make_unique<StreamConnection>(kwmd_.port());
  ASSERT_EQ(Payloads(RunStream(*leaving, Request(1), "stall/leaving", 3, &broker)).back(),
            kStatusOk);
  broker.Pause();
  ASSERT_TRUE(leaving->client.Stream(request, "stall/leaving"));
  for (int i = 0; i < kStreams; ++i) {
    ASSERT_TRUE(connection.client.Stream(request, "stall/" + std::to_string(i)));
  }
  ASSERT_TRUE(kwmtest::WaitFor([&] { return Stats().started == kStreams + 3; }));

  // The client that leaves is torn down at once, its stream thread waiting on the broker or not.
  const Clock::time_point left = Clock::now();
  leaving.reset();
  ASSERT_TRUE(kwmtest::WaitFor([&] { return Stats().cancelled == 1; }));
  RecordProperty("leaving_teardown_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      Clock::now() - left).count()));
  EXPECT_LT(Clock::now() - left, std::chrono::milliseconds(1500));

  // A bystander's call is served meanwhile.
  const Clock::time_point asked = Clock::now();
  Stats();
  RecordProperty("bystander_us",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(
                                      Clock::now() - asked).count()));
  EXPECT_LT(Clock::now() - asked, std::chrono::seconds(1));

  // After the stall bound kwmd cancels the streams it was reading.
  ASSERT_TRUE(kwmtest::WaitFor([&] { return Stats().cancelled == kStreams + 1; }, 15000))
      << Stats().cancelled << " cancelled; the publishers traced:\n"
      << TracesHolding("MoviEventsPublisher") << TracesHolding("Sync");
  const long peakKb = ProcessStatusKb(kwmd_.pid(), "VmHWM:");
  RecordFigures("stalled", FiguresOf(kwmd_.pid()));
  RecordProperty("peak_rss_kb", static_cast<int>(peakKb));
  if (!kwmtest::kSanitized) {
    // The bound's messages (about 310 bytes each), and what gRPC buffers of each call (its
    // 64 KiB window).
    EXPECT_LT(peakKb, idle.rssKb + kMaxUnacknowledged * 310 / 1024 + 8 * 1024)
        << "idle " << idle.rssKb << " kB";
  }
  const std::string stallText =
      "MQTT broker stalled: it took no stream message for 2000 ms while " +
      std::to_string(kMaxUnacknowledged) + " waited for it";
  EXPECT_EQ(ExceptionOf([&] { connection.client.Stream(Request(1), "stall/refused"); }),
            std::string(kExceptionPrefix) + "GRPC_STATUS_UNAVAILABLE Details: " + stallText);

  broker.Resume();
  for (int i = 0; i < kStreams; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(kwmtest::WaitFor([&] { return HasStatus(subscribers[i]->Messages()); }));
    std::vector<std::string> got = Payloads(subscribers[i]->Messages());
    ASSERT_GE(got.size(), 2u);
    EXPECT_LT(got.size(), static_cast<size_t>(kMaxUnacknowledged) + 3);
    for (size_t n = 0; n + 2 < got.size(); ++n) {
      EXPECT_EQ(Decode(got[n]), SentReply(request, static_cast<int>(n) + 1));
    }
    EXPECT_EQ(got[got.size() - 2], "");
    EXPECT_EQ(got.back(), "Status: GRPC_STATUS_UNAVAILABLE, Details: " + stallText);
  }
  // Streams run as before once the broker takes messages again, and the memory goes back.
  EXPECT_EQ(Payloads(RunStream(connection, Request(3), "stall/after", 5, &broker)).back(),
            kStatusOk);
  // A publisher that reconnected after the stall lets its old socket go on its own thread,
  // which a loaded sanitizer build may run late.
  EXPECT_TRUE(kwmtest::WaitFor(
      [&] {
        ProcessFigures now = FiguresOf(kwmd_.pid());
        return now.descriptors <= idle.descriptors &&
               (kwmtest::kSanitized || now.rssKb < idle.rssKb + 8 * 1024);
      },
      kwmtest::kSanitized ? 30000 : 10000))
      << FiguresOf(kwmd_.pid()).descriptors << " descriptors, " << FiguresOf(kwmd_.pid()).rssKb
      << " kB; idle:\n" << idleDescriptors << "now:\n" << DescriptorListing(kwmd_.pid())
      << "the publishers traced:\n" << TracesHolding("MoviEventsPublisher");
  RecordFigures("after", FiguresOf(kwmd_.pid()));
}

// Many requests of every kind on a few connections; under the sanitizers kwmd's exit (checked by
// TearDown) reports any leak, so every tag, call and writer was freed.
TEST_F(StreamTest, AThousandRequestsCompletedRefusedOrCutOffLeaveNothingBehind) {
  StartKwmd();
  constexpr int kConnections = 10;
  constexpr int kCompleted = 90, kRefused = 5, kCutOff = 5;
  for (int c = 0; c < kConnections; ++c) {
    SCOPED_TRACE(c);
    const std::string prefix = "bulk/" + std::to_string(c) + "/";
    auto subscriber = Subscribe(prefix + "#");
    StreamConnection connection(kwmd_.port());
    for (int i = 0; i < kCompleted; ++i) {
      ASSERT_TRUE(connection.client.Stream(Request(1), prefix + std::to_string(i)));
    }
    for (int i = 0; i < kRefused; ++i) {
      ExceptionOf([&] { connection.client.Stream(Request(1), prefix + "+"); });
    }
    // The completed requests end before the connection does.
    ASSERT_TRUE(subscriber->WaitForMessages(kCompleted * 3, 30000))
        << subscriber->Messages().size() << " messages";
    size_t ok = 0;
    for (const auto& message : subscriber->Messages()) ok += message.payload == kStatusOk;
    EXPECT_EQ(ok, static_cast<size_t>(kCompleted));
    for (int i = 0; i < kCutOff; ++i) {
      ASSERT_TRUE(connection.client.Stream(Request(1000, 50), "cut/" + std::to_string(c)));
    }
  }
  // Every cut-off call that reached the service was cancelled (one cut off before the service
  // saw it never started there).
  EXPECT_TRUE(kwmtest::WaitFor(
      [&] {
        kwmtest_thrift::StreamStats stats = Stats();
        return stats.started - stats.cancelled == kConnections * kCompleted;
      },
      30000));
}

}  // namespace
}  // namespace e2e
