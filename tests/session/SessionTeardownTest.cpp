// The whole teardown of a connection that holds everything a session can gather: a kept NETCONF
// configuration session and its database name, a tamd gateway, a vosd session and id, a channel
// that the connectivity watcher watches, two streams in flight with the stream thread and the
// publisher. Each is released once and in the teardown's order; the pools are full again after;
// how long the monitor is held.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libkwm/infra/NetConfSessionManager.h"
#include "platform/NetconfResponder.h"
#include "platform/XmlSession.h"
#include "tests/connectivity/WatcherSupport.h"
#include "tests/session/StreamCallFixture.h"
#include "tests/support/TraceCapture.h"

namespace {

using kwmtest::Manager;
using kwmtest::MemoryConnection;
using kwmtest::StreamCallTest;
using kwmtest::TraceCapture;

std::vector<std::string>* g_events = nullptr;
void OnTamd(uint32_t gateway) { g_events->push_back("tamd " + std::to_string(gateway)); }
void OnVosd(void*) { g_events->push_back("vosd"); }

// The teardown's steps as its traces show them, in the order they came.
std::vector<std::string> Steps(TraceCapture& traces) {
  const std::vector<std::pair<std::string, std::string>> marks = {
      {":Closing NETCONF session ", "netconf"},
      {":UnRegister TAMD GatewayHandler ", "tamd"},
      {":Closing VOSD Session ", "vosd"},
      {"DeleteChannel: Deleting entries in tag map for client ", "watch"},
      {": Cleaning out the channel map", "channels"},
      {"Executing thrift stream thread exit handler", "stream thread"},
  };
  std::vector<std::string> steps;
  for (const auto& record : traces.Records()) {
    for (const auto& mark : marks) {
      if (record.text.find(mark.first) != std::string::npos) steps.push_back(mark.second);
    }
  }
  return steps;
}

class WholeTeardown : public StreamCallTest {
 protected:
  void SetUp() override {
    // A fresh manager: full pools, no callbacks.
    ClientManager* old = Manager();
    ClientManager::ResetInstance();
    delete old;
    platform::SetXmlSessionResponder(&responder_);
    watcher_ = std::make_unique<kwmtest::WatchLoop>();
    StreamCallTest::SetUp();
  }
  void TearDown() override {
    StreamCallTest::TearDown();
    watcher_.reset();
    platform::SetXmlSessionResponder(nullptr);
  }
  // Gives the connection everything but its streams.
  void HoldSessions() {
    connection_.Run([&] {
      std::string config = "system { }", err;
      ASSERT_EQ(NetConfSessionManager::GetInstance()->CommitNetConfConfig(config, err, "text",
                                                                          "merge", "", 3),
                0);
      Manager()->SetTamdGateway(7);
      Manager()->SetVosdSession(&vosdSession_, Manager()->AcquireVosdClientId());
      // Watched as the daemon's processor watches a client's channel.
      connTag* tag = connTag::ForThriftConnection(Manager()->GetPeerStr(), channel_,
                                                  service_.target(), pthread_self());
      ASSERT_EQ(ConnectivityManager::GetInstance()->AddChannel(tag), 0);
    });
  }

  // Everything, with two streams in flight (the first has reached `subscriber`).
  void HoldEverything(kwmtest::MqttSubscriber& subscriber) {
    responder_.Reset();
    HoldSessions();
    ASSERT_TRUE(subscriber.Subscribe("first"));
    // Replies 1 ms apart: the first one arrives soon, and the streams are still in flight when
    // the connection ends.
    ASSERT_EQ(Start("first", 100000, 1, true), 0);
    ASSERT_EQ(Start("second", 100000, 1, false), 0);
    ASSERT_TRUE(subscriber.WaitForMessages(1));
  }

  platform::NetconfResponder responder_;
  std::unique_ptr<kwmtest::WatchLoop> watcher_;
  int vosdSession_ = 0;
};

TEST_F(WholeTeardown, EachResourceIsReleasedOnceInOrderAndThePoolsAreFullAfter) {
  std::vector<std::string> events;
  g_events = &events;
  Manager()->RegisterTamdGatewayHandler(reinterpret_cast<void*>(&OnTamd));
  Manager()->RegisterVosdCloseSession(reinterpret_cast<void*>(&OnVosd));

  // Another connection takes the monitor again and again meanwhile: how long it waits.
  MemoryConnection other;
  other.Open();
  std::atomic<bool> done{false};
  std::vector<double> waits;
  std::thread prober([&] {
    other.Run([&] {
      while (!done.load()) {
        auto started = std::chrono::steady_clock::now();
        Manager()->GetPeerStr();
        waits.push_back(std::chrono::duration<double, std::micro>(
                            std::chrono::steady_clock::now() - started)
                            .count());
        std::this_thread::yield();
      }
    });
  });

  std::vector<double> holds;
  // A thousand connections in a row, each holding all of it: nothing is kept, nothing leaks.
  constexpr int kRounds = 1000;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    if (round > 0) StreamCallTest::SetUp();
    events.clear();
    kwmtest::MqttSubscriber subscriber(broker_.Host(), broker_.Port());
    HoldEverything(subscriber);

    TraceCapture traces;
    auto started = std::chrono::steady_clock::now();
    connection_.End();
    holds.push_back(std::chrono::duration<double, std::micro>(
                        std::chrono::steady_clock::now() - started)
                        .count());
    EXPECT_EQ(Steps(traces), (std::vector<std::string>{"netconf", "tamd", "vosd", "watch",
                                                       "channels", "stream thread"}));
    EXPECT_EQ(events, (std::vector<std::string>{"tamd 7", "vosd"}));
    auto sessions = responder_.Sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_TRUE(sessions[0].terminated);
    EXPECT_EQ(sessions[0].received.back().text, "<close-configuration/>");
  }
  done.store(true);
  prober.join();

  connection_.Open();
  connection_.Run([] {
    std::vector<std::string> names;
    for (int i = 0; i < 9; ++i) names.push_back(Manager()->AcquireNetConfDBName());
    EXPECT_EQ(names.front(), "app_1");
    EXPECT_EQ(names.back(), "");
    std::vector<int> ids;
    for (int i = 0; i < 6; ++i) ids.push_back(Manager()->AcquireVosdClientId());
    EXPECT_EQ(ids, (std::vector<int>{42, 41, 40, 39, 38, -1}));
    Manager()->SetNetConfDB("");
  });
  other.End();
  g_events = nullptr;

  std::sort(holds.begin(), holds.end());
  std::sort(waits.begin(), waits.end());
  std::cout << "whole teardown: p50 " << holds[holds.size() / 2] << " us, p99 "
            << holds[holds.size() * 99 / 100] << " us; other connection's monitor waits: p50 "
            << waits[waits.size() / 2] << " us, p99 " << waits[waits.size() * 99 / 100]
            << " us, max " << waits.back() << " us over " << waits.size() << " takes\n";
}

// The same teardown when the broker is gone mid-stream (the publisher's bounds hold it), and for
// a stale context that a new connection on the same thread discards.
TEST_F(WholeTeardown, BrokerGoneMidStreamAndAStaleContextAreReleasedTheSameWay) {
  std::vector<std::string> events;
  g_events = &events;
  Manager()->RegisterTamdGatewayHandler(reinterpret_cast<void*>(&OnTamd));
  Manager()->RegisterVosdCloseSession(reinterpret_cast<void*>(&OnVosd));
  for (bool stale : {false, true}) {
    SCOPED_TRACE(stale ? "stale context" : "broker killed");
    if (stale) {
      ASSERT_TRUE(broker_.Restart());
      StreamCallTest::SetUp();
    }
    events.clear();
    kwmtest::MqttSubscriber subscriber(broker_.Host(), broker_.Port());
    HoldEverything(subscriber);
    if (!stale) broker_.Kill();
    TraceCapture traces;
    auto started = std::chrono::steady_clock::now();
    if (stale) {
      connection_.Open();  // createContext again on the thread: the old context is discarded
    } else {
      connection_.End();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    std::vector<std::string> steps = Steps(traces);
    EXPECT_EQ(steps, (std::vector<std::string>{"netconf", "tamd", "vosd", "watch", "channels",
                                               "stream thread"}));
    EXPECT_EQ(events, (std::vector<std::string>{"tamd 7", "vosd"}));
    ASSERT_EQ(responder_.Sessions().size(), 1u);
    EXPECT_TRUE(responder_.Sessions()[0].terminated);
  }
  g_events = nullptr;
}

}  // namespace
