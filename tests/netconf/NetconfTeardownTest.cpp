// The teardown of a connection that holds a kept configuration session beside its other sessions:
// each resource released once, the configuration session closed first, the pools full again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libkwm/infra/LogManager.h"
#include "tests/netconf/NetconfFixture.h"
#include "tests/support/TraceCapture.h"

namespace {

using kwmtest::MemoryConnection;
using kwmtest::NetconfTest;

std::vector<std::string>* g_events = nullptr;
void OnTamd(uint32_t gateway) { g_events->push_back("tamd " + std::to_string(gateway)); }
void OnVosd(void*) { g_events->push_back("vosd"); }

// The teardown's own traces in the order they came, with the callbacks between them.
std::vector<std::string> TeardownSteps(kwmtest::TraceCapture& traces) {
  std::vector<std::string> steps;
  for (const auto& record : traces.Records()) {
    const std::string& text = record.text;
    if (text.rfind("deleteContext:Closing NETCONF session ", 0) == 0) steps.push_back("netconf");
    if (text.rfind("deleteContext:UnRegister TAMD GatewayHandler ", 0) == 0) steps.push_back("tamd");
    if (text.rfind("deleteContext:Closing VOSD Session ", 0) == 0) steps.push_back("vosd");
    if (text.rfind("deleteContext: Cleaning out the channel map", 0) == 0) steps.push_back("channels");
  }
  return steps;
}

TEST_F(NetconfTest, TeardownReleasesEveryHeldSessionOnceConfigurationFirst) {
  std::vector<std::string> events;
  g_events = &events;
  ClientManager* clients = ClientManager::GetInstance();
  clients->RegisterTamdGatewayHandler(reinterpret_cast<void*>(&OnTamd));
  clients->RegisterVosdCloseSession(reinterpret_cast<void*>(&OnVosd));
  int vosdSession = 0;
  // A thousand connections in a row, each holding all of it: nothing is kept or leaks.
  for (int round = 0; round < 1000; ++round) {
    SCOPED_TRACE(round);
    responder.Reset();
    events.clear();
    std::string err;
    EXPECT_EQ(Commit("a", err, "text", "merge", 3), 0);
    OnClient([&] {
      clients->SetTamdGateway(7);
      clients->SetVosdSession(&vosdSession, clients->AcquireVosdClientId());
      grpc_channel* channel = clients->CreateMoviChannel("127.0.0.1:1", nullptr, nullptr);
      clients->AddMoviChannel("some-daemon", channel);
    });
    kwmtest::TraceCapture traces;
    conn.End();
    EXPECT_EQ(TeardownSteps(traces),
              (std::vector<std::string>{"netconf", "tamd", "vosd", "channels"}));
    EXPECT_EQ(events, (std::vector<std::string>{"tamd 7", "vosd"}));
    auto sessions = responder.Sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_TRUE(sessions[0].terminated);
    EXPECT_EQ(sessions[0].received.back().text, "<close-configuration/>");
    conn.Open();
  }
  // The pools are full again.
  OnClient([&] {
    std::vector<std::string> names;
    for (int i = 0; i < 9; ++i) names.push_back(clients->AcquireNetConfDBName());
    EXPECT_EQ(names.back(), "");
    EXPECT_EQ(names.front(), "app_1");
    std::vector<int> ids;
    for (int i = 0; i < 6; ++i) ids.push_back(clients->AcquireVosdClientId());
    EXPECT_EQ(ids, (std::vector<int>{42, 41, 40, 39, 38, -1}));
    clients->SetNetConfDB("");
  });
  g_events = nullptr;
}

}  // namespace
