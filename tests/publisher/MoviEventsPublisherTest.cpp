// The daemon's MQTT publisher against a real mosquitto broker process.
#include "daemon/MoviEventsPublisher.h"
#include "daemon/DaemonServices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "libkwm/infra/ClientManager.h"
#include "tests/support/MosquittoBroker.h"
#include "tests/support/TempDir.h"
#include "tests/support/ThreadState.h"

// The teardown calls the daemon's callbacks through the client manager's types.
static_assert(std::is_same<TamdGatewayHandler, ClientManager::TamdGatewayHandler>::value,
              "the tamd callback type of the daemon and of the client manager differ");
static_assert(std::is_same<VosdCloseSession, ClientManager::VosdCloseSession>::value,
              "the vosd callback type of the daemon and of the client manager differ");

namespace {

using Clock = std::chrono::steady_clock;
using kwmtest::MosquittoBroker;
using kwmtest::MqttSubscriber;

constexpr char kName[] = "orvex-thrift-stream-msg-publisher-client-7";
constexpr char kTopic[] = "kwm/stream/client-7";

long ElapsedMs(Clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

template <typename F>
long TimeMs(F f) {
  auto start = Clock::now();
  f();
  return ElapsedMs(start);
}

// Runs `call` (Wait or Sync) on a stream thread of its own and, once that thread sleeps inside
// it, tells the publisher it is going, as the teardown does: the call must end within `boundMs`
// of that. Returns the call's result.
template <class Call>
int EndsWhenDestroyed(MoviEventsPublisher& publisher, Call call, long boundMs) {
  std::atomic<pid_t> callerTid{0};
  std::atomic<int> rc{-1};
  std::thread streamThread([&] {
    callerTid = kwmtest::CurrentThreadId();
    rc = call();
  });
  EXPECT_TRUE(kwmtest::WaitFor([&] { return callerTid != 0 && kwmtest::Sleeping(callerTid); }))
      << "the call did not wait";
  auto start = Clock::now();
  publisher.SetDestroyPublisher(true);
  streamThread.join();
  EXPECT_LT(ElapsedMs(start), boundMs);
  return rc;
}

std::string RandomBytes(size_t n) {
  std::mt19937 gen(42);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(gen() & 0xff);
  return bytes;
}

class PublisherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(broker_.Running()) << broker_.Log();
    MoviEventsPublisher::BrokerSettings settings;
    settings.host = broker_.Host();
    settings.port = broker_.Port();
    settings.connectTimeoutMs = 1000;
    settings.waitTimeoutMs = 1000;
    settings.disconnectTimeoutMs = 300;
    settings.reconnectDelayMs = 50;
    Use(settings);
  }
  void TearDown() override { MoviEventsPublisher::SetBrokerSettings({}); }

  void Use(const MoviEventsPublisher::BrokerSettings& settings) {
    settings_ = settings;
    MoviEventsPublisher::SetBrokerSettings(settings);
  }

  std::unique_ptr<MqttSubscriber> SubscribedTo(const std::string& topic) {
    auto subscriber = std::make_unique<MqttSubscriber>(broker_.Host(), broker_.Port());
    EXPECT_TRUE(subscriber->Connected());
    EXPECT_TRUE(subscriber->Subscribe(topic));
    return subscriber;
  }

  MosquittoBroker broker_;
  MoviEventsPublisher::BrokerSettings settings_;
};

TEST(PublisherSettingsTest, DefaultsToTheLocalBrokerOnTheMqttPort) {
  MoviEventsPublisher::BrokerSettings settings = MoviEventsPublisher::GetBrokerSettings();
  EXPECT_EQ(settings.host, "127.0.0.1");
  EXPECT_EQ(settings.port, 1883);
  EXPECT_GT(settings.waitTimeoutMs, 0);
}

// What a stream's subscriber gets: each serialised reply byte for byte, the empty message, and
// the final status text, in that order, even when the caller reuses its buffer at once.
TEST_F(PublisherTest, SubscriberReceivesExactBytesEmptyMessageAndFinalTextInOrder) {
  auto subscriber = SubscribedTo(kTopic);
  MoviEventsPublisher publisher(kName);
  ASSERT_EQ(publisher.Init(), 0);

  const std::string binary("\x00\x01\x7f\x80\xff\x00result\x00", 13);
  const std::string large = RandomBytes(256 * 1024);
  const std::string status = "Status: GRPC_STATUS_OK";
  std::vector<char> buffer(binary.begin(), binary.end());
  ASSERT_EQ(publisher.Publish(kTopic, buffer.data(), buffer.size(), false), 0);
  std::fill(buffer.begin(), buffer.end(), '\xaa');  // the publisher kept its own copy
  ASSERT_EQ(publisher.Publish(kTopic, large.data(), large.size(), false), 0);
  ASSERT_EQ(publisher.Publish(kTopic, nullptr, 0, false), 0);
  ASSERT_EQ(publisher.Publish(kTopic, status.c_str(), status.size(), true), 0);
  EXPECT_EQ(publisher.Wait(), 0);
  EXPECT_EQ(publisher.Sync(), 0);

  ASSERT_TRUE(subscriber->WaitForMessages(4));
  std::vector<MqttSubscriber::Message> got = subscriber->Messages();
  ASSERT_EQ(got.size(), 4u);
  const std::string expected[] = {binary, large, "", status};
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].topic, kTopic);
    EXPECT_EQ(got[i].payload, expected[i]);
  }
}

TEST_F(PublisherTest, RefusedPublishesAreReportedByTheNextWaitOnly) {
  auto subscriber = SubscribedTo(kTopic);
  MoviEventsPublisher publisher(kName);
  ASSERT_EQ(publisher.Init(), 0);
  struct Row {
    const char* what;
    const char* topic;
    const void* data;
    unsigned int len;
  };
  const Row refusals[] = {
      {"no topic", nullptr, "x", 1},
      {"wildcard topic", "kwm/#", "x", 1},
      {"bytes missing", kTopic, nullptr, 3},
  };
  for (const Row& r : refusals) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(publisher.Publish(r.topic, r.data, r.len, false), 1);
    EXPECT_EQ(publisher.Wait(), 1);
    EXPECT_EQ(publisher.Publish(kTopic, "ok", 2, true), 0);
    EXPECT_EQ(publisher.Wait(), 0);
  }
  ASSERT_TRUE(subscriber->WaitForMessages(3));
  for (const MqttSubscriber::Message& m : subscriber->Messages()) EXPECT_EQ(m.payload, "ok");
}

TEST_F(PublisherTest, UnusablePublisherFailsEveryCall) {
  MoviEventsPublisher publisher(kName);
  EXPECT_EQ(publisher.Publish(kTopic, "x", 1, false), 1);  // before Init
  EXPECT_EQ(publisher.Sync(), 1);
  EXPECT_EQ(publisher.Wait(), 1);
}

// Init must not hold the connection thread when there is no usable broker: refused at once,
// or bounded by the connect timeout when something listens but never answers MQTT.
TEST_F(PublisherTest, InitReturnsNonZeroQuicklyWithoutBroker) {
  const int port = broker_.Port();
  broker_.Kill();
  struct Row {
    const char* what;
    int port;
  } rows[] = {{"nothing listens", port}, {"invalid port", 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    MoviEventsPublisher::BrokerSettings settings = settings_;
    settings.port = r.port;
    settings.connectTimeoutMs = 5000;
    Use(settings);
    MoviEventsPublisher publisher(kName);
    int rc = 0;
    EXPECT_LT(TimeMs([&] { rc = publisher.Init(); }), 1000);
    EXPECT_NE(rc, 0);
    EXPECT_EQ(publisher.Publish(kTopic, "x", 1, true), 1);
    EXPECT_EQ(publisher.Wait(), 1);
  }
}

TEST_F(PublisherTest, InitGivesUpAfterConnectTimeoutWhenBrokerHangs) {
  broker_.Pause();
  MoviEventsPublisher publisher(kName);
  int rc = 0;
  long ms = TimeMs([&] { rc = publisher.Init(); });
  broker_.Resume();
  EXPECT_NE(rc, 0);
  EXPECT_GE(ms, settings_.connectTimeoutMs - 50);
  EXPECT_LT(ms, settings_.connectTimeoutMs + settings_.disconnectTimeoutMs + 1000);
}

TEST_F(PublisherTest, WaitReturnsWithinItsBoundWhenBrokerIsKilled) {
  auto publisher = std::make_unique<MoviEventsPublisher>(kName);
  ASSERT_EQ(publisher->Init(), 0);
  broker_.Kill();
  int rc = 0;
  long ms = TimeMs([&] {
    for (int i = 0; i < 3; ++i) publisher->Publish(kTopic, "reply", 5, false);
    publisher->Publish(kTopic, "Status: GRPC_STATUS_OK", 22, true);
    rc = publisher->Wait();
  });
  EXPECT_EQ(rc, 1);
  EXPECT_LT(ms, settings_.waitTimeoutMs + 1000);
  EXPECT_LT(TimeMs([&] { publisher.reset(); }), settings_.disconnectTimeoutMs + 1000);
}

// A broker that keeps the connection but answers nothing: Wait gives up at its bound, and
// deleting the publisher afterwards is bounded too.
TEST_F(PublisherTest, WaitAndDeleteAreBoundedWhenBrokerHangs) {
  auto publisher = std::make_unique<MoviEventsPublisher>(kName);
  ASSERT_EQ(publisher->Init(), 0);
  broker_.Pause();
  const std::string reply = RandomBytes(64 * 1024);
  for (int i = 0; i < 8; ++i) publisher->Publish(kTopic, reply.data(), reply.size(), false);
  int rc = 0;
  long waited = TimeMs([&] { rc = publisher->Wait(); });
  EXPECT_EQ(rc, 1);
  EXPECT_GE(waited, settings_.waitTimeoutMs - 50);
  EXPECT_LT(waited, settings_.waitTimeoutMs + 1000);
  EXPECT_EQ(publisher->Sync(), 1);
  EXPECT_LT(TimeMs([&] { publisher.reset(); }), settings_.disconnectTimeoutMs + 1000);
  broker_.Resume();
}

// The teardown tells the publisher it is going while the stream thread may be inside Wait.
TEST_F(PublisherTest, SetDestroyPublisherEndsAWaitInProgress) {
  MoviEventsPublisher::BrokerSettings settings = settings_;
  settings.waitTimeoutMs = 20000;
  Use(settings);
  MoviEventsPublisher publisher(kName);
  ASSERT_EQ(publisher.Init(), 0);
  broker_.Pause();
  ASSERT_EQ(publisher.Publish(kTopic, "Status: GRPC_STATUS_OK", 22, true), 0);

  EXPECT_EQ(EndsWhenDestroyed(publisher, [&] { return publisher.Wait(); }, 2000), 1);
  EXPECT_LT(TimeMs([&] { EXPECT_EQ(publisher.Wait(), 1); }), 1000);  // no waiting once told
  broker_.Resume();
}

// The stream thread keeps publishing while the teardown tells the publisher it is going: no
// call hangs, and what reaches the subscriber is a prefix of what was published, in order.
TEST_F(PublisherTest, SetDestroyPublisherWhileTheStreamThreadPublishes) {
  auto subscriber = SubscribedTo(kTopic);
  auto publisher = std::make_unique<MoviEventsPublisher>(kName);
  ASSERT_EQ(publisher->Init(), 0);
  constexpr int kMessages = 300;
  std::atomic<int> published{0};
  std::atomic<bool> done{false};
  std::thread streamThread([&] {
    for (int i = 0; i < kMessages; ++i) {
      std::string text = std::to_string(i);
      publisher->Publish(kTopic, text.data(), text.size(), i + 1 == kMessages);
      publisher->Sync();
      if (i % 50 == 49) publisher->Wait();
      published = i + 1;
    }
    done = true;
  });
  ASSERT_TRUE(kwmtest::WaitFor([&] { return published.load() >= 60; }));
  publisher->SetDestroyPublisher(true);
  EXPECT_TRUE(kwmtest::WaitFor([&] { return done.load(); }, 5000));
  streamThread.join();
  EXPECT_LT(TimeMs([&] { publisher.reset(); }), settings_.disconnectTimeoutMs + 1000);

  ASSERT_TRUE(subscriber->WaitForMessages(50));
  std::vector<MqttSubscriber::Message> got = subscriber->Messages();
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i].payload, std::to_string(i));
}

// What a publisher holds for a broker that takes nothing is bounded: below the bound Sync never
// waits; at the bound it waits, and once the broker has taken nothing for the stall time-out it
// has stalled: Sync says so and, like Wait, no longer waits until the broker takes a message.
// Everything published reaches the subscriber once the broker resumes.
TEST_F(PublisherTest, SyncWaitsAtTheBoundAndGivesUpOnAStalledBroker) {
  MoviEventsPublisher::BrokerSettings settings = settings_;
  settings.maxUnacknowledged = 8;
  settings.stallTimeoutMs = 500;
  Use(settings);
  auto subscriber = SubscribedTo(kTopic);
  MoviEventsPublisher publisher(kName);
  ASSERT_EQ(publisher.Init(), 0);
  broker_.Pause();
  auto publish = [&](int i) {
    std::string text = "m" + std::to_string(i);
    ASSERT_EQ(publisher.Publish(kTopic, text.data(), text.size(), false), 0);
  };
  for (int i = 0; i < 7; ++i) publish(i);
  EXPECT_LT(TimeMs([&] { EXPECT_EQ(publisher.Sync(), 1); }), 100);
  publish(7);
  int rc = 0;
  long waited = TimeMs([&] { rc = publisher.Sync(); });
  EXPECT_EQ(rc, MoviEventsPublisher::kSyncStalled);
  EXPECT_GE(waited, settings.stallTimeoutMs - 50);
  EXPECT_LT(waited, settings.stallTimeoutMs + 1000);
  EXPECT_TRUE(publisher.Stalled());
  EXPECT_EQ(publisher.StallText(),
            "MQTT broker stalled: it took no stream message for 500 ms while 8 waited for it");
  EXPECT_LT(TimeMs([&] {
              EXPECT_EQ(publisher.Sync(), MoviEventsPublisher::kSyncStalled);
              EXPECT_EQ(publisher.Wait(), 1);
            }),
            100);
  publish(8);
  broker_.Resume();
  EXPECT_TRUE(kwmtest::WaitFor([&] { return !publisher.Stalled(); }));
  EXPECT_EQ(publisher.Wait(), 0);
  ASSERT_TRUE(subscriber->WaitForMessages(9));
  std::vector<MqttSubscriber::Message> got = subscriber->Messages();
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].payload, "m" + std::to_string(i));
}

// The teardown never waits on the broker: SetDestroyPublisher ends a Sync at the bound.
TEST_F(PublisherTest, SetDestroyPublisherEndsASyncAtTheBound) {
  MoviEventsPublisher::BrokerSettings settings = settings_;
  settings.maxUnacknowledged = 4;
  settings.stallTimeoutMs = 20000;
  Use(settings);
  MoviEventsPublisher publisher(kName);
  ASSERT_EQ(publisher.Init(), 0);
  broker_.Pause();
  for (int i = 0; i < 4; ++i) ASSERT_EQ(publisher.Publish(kTopic, "x", 1, false), 0);
  EXPECT_EQ(EndsWhenDestroyed(publisher, [&] { return publisher.Sync(); }, 1000), 1);
  EXPECT_LT(TimeMs([&] { EXPECT_EQ(publisher.Sync(), 1); }), 100);
  broker_.Resume();
}

// The broker drops the older of two connections that share a client id.
TEST_F(PublisherTest, TwoPublishersWithTheSameNameBothDeliver) {
  auto subscriber = SubscribedTo("kwm/stream/#");
  MoviEventsPublisher first(kName);
  MoviEventsPublisher second(kName);
  ASSERT_EQ(first.Init(), 0);
  ASSERT_EQ(second.Init(), 0);
  EXPECT_NE(first.GetClientId(), second.GetClientId());
  EXPECT_EQ(first.GetName(), second.GetName());

  ASSERT_EQ(first.Publish("kwm/stream/a", "first", 5, true), 0);
  ASSERT_EQ(second.Publish("kwm/stream/b", "second", 6, true), 0);
  EXPECT_EQ(first.Wait(), 0);
  EXPECT_EQ(second.Wait(), 0);
  ASSERT_TRUE(subscriber->WaitForMessages(2));
  ASSERT_EQ(first.Publish("kwm/stream/a", "first again", 11, true), 0);
  EXPECT_EQ(first.Wait(), 0);
  ASSERT_TRUE(subscriber->WaitForMessages(3));

  std::vector<std::string> payloads;
  for (const MqttSubscriber::Message& m : subscriber->Messages()) payloads.push_back(m.payload);
  std::sort(payloads.begin(), payloads.end());
  EXPECT_EQ(payloads, (std::vector<std::string>{"first", "first again", "second"}));
  EXPECT_EQ(first.Sync(), 0);
  EXPECT_EQ(second.Sync(), 0);
}

TEST_F(PublisherTest, ReconnectsWhenTheBrokerComesBack) {
  MoviEventsPublisher publisher(kName);
  ASSERT_EQ(publisher.Init(), 0);
  broker_.Kill();
  EXPECT_TRUE(kwmtest::WaitFor([&] { return publisher.Sync() != 0; }));
  ASSERT_TRUE(broker_.Restart()) << broker_.Log();
  auto subscriber = SubscribedTo(kTopic);
  ASSERT_TRUE(kwmtest::WaitFor([&] { return publisher.Sync() == 0; }));
  ASSERT_EQ(publisher.Publish(kTopic, "after restart", 13, true), 0);
  EXPECT_EQ(publisher.Wait(), 0);
  ASSERT_TRUE(subscriber->WaitForMessages(1));
  EXPECT_EQ(subscriber->Messages()[0].payload, "after restart");
}

}  // namespace
