// One-shot operations: the exact RPC texts of commands and built RPCs, what comes back, and the
// failures that give NULL.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/netconf/NetconfFixture.h"

namespace {

using kwmtest::NetconfTest;
using kwmtest::Responder;
using kwmtest::Rule;
using Fault = Responder::Fault;

// Takes the result's ownership.
std::string Text(char* result) {
  std::unique_ptr<char, decltype(&free)> owned(result, &free);
  return result ? std::string(result) : std::string("(null)");
}

TEST_F(NetconfTest, CommandTexts) {
  struct Row {
    const char* command;
    const char* format;
    const char* sent;
  };
  const Row rows[] = {
      {"  show version \n", "text", "<command format=\"text\">show version</command>"},
      {"show route", "xml", "<command format=\"xml\">show route</command>"},
      {"show route", "json", "<command format=\"json\">show route</command>"},
      {"show route", "TEXT", "<command format=\"json\">show route</command>"},
      {"show route", "", "<command format=\"json\">show route</command>"},
      {"show a & b <c>", "text", "<command format=\"text\">show a &amp; b &lt;c&gt;</command>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    responder.Reset();
    std::string result;
    OnClient([&] { result = Text(Netconf()->ExecuteCliCommand(row.command, row.format)); });
    ASSERT_EQ(AllTexts(), std::vector<std::string>{row.sent});
    // The reply comes back as printed: the default reply echoes the RPC inside output.
    EXPECT_NE(result.find("<rpc-reply xmlns=\"http://"), std::string::npos) << result;
    EXPECT_TRUE(responder.Sessions()[0].received[0].wellFormed);
    EXPECT_TRUE(responder.Sessions()[0].terminated);
  }
}

TEST_F(NetconfTest, RpcTexts) {
  struct Row {
    const char* rpc;
    std::map<std::string, std::string> params;
    const char* format;
    const char* sent;
  };
  const Row rows[] = {
      {"get-software-information", {}, "text",
       "<get-software-information format=\"text\"></get-software-information>"},
      {" get-route-information\n", {}, "xml",
       "<get-route-information format=\"xml\"></get-route-information>"},
      {"get-x", {}, "TEXT", "<get-x format=\"json\"></get-x>"},
      {"get-x",
       {{"zeta", "1"}, {"alpha", "True"}, {"Beta", "true"}, {"gamma", "TRUE"}, {"empty", ""}},
       "json",
       "<get-x format=\"json\"><Beta>true</Beta><alpha/><empty></empty><gamma>TRUE</gamma>"
       "<zeta>1</zeta></get-x>"},
      {"get-x", {{"filter", "a&b<c>"}}, "xml",
       "<get-x format=\"xml\"><filter>a&amp;b&lt;c&gt;</filter></get-x>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.rpc);
    responder.Reset();
    std::string result;
    OnClient([&] { result = Text(Netconf()->ExecuteNetConfRpc(row.rpc, row.params, row.format)); });
    ASSERT_EQ(AllTexts(), std::vector<std::string>{row.sent});
    EXPECT_NE(result, "(null)");
    EXPECT_TRUE(responder.Sessions()[0].received[0].wellFormed);
  }
}

TEST_F(NetconfTest, NamesThatAreNotXmlNamesSendNothing) {
  struct Row {
    const char* what;
    std::string rpc;
    std::map<std::string, std::string> params;
  };
  const Row rows[] = {
      {"empty rpc", "  ", {}},
      {"rpc closing an element", "a></a><reboot", {}},
      {"rpc with a blank", "get x", {}},
      {"rpc starting with a digit", "1get", {}},
      {"rpc with a NUL", std::string("get\0x", 5), {}},
      {"parameter name", "get-x", {{"a b", "1"}}},
      {"parameter name closing", "get-x", {{"a/><reboot", "1"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    responder.Reset();
    char* result = reinterpret_cast<char*>(1);
    OnClient([&] { result = Netconf()->ExecuteNetConfRpc(row.rpc, row.params, "xml"); });
    EXPECT_EQ(result, nullptr);
    auto sessions = responder.Sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_TRUE(sessions[0].received.empty());
    EXPECT_TRUE(sessions[0].terminated);
  }
}

TEST_F(NetconfTest, XmlCommandIsSentUnchangedAndItsReplyLosesItsDefaultNamespace) {
  const std::string rpc = "<get-interface-information><terse/></get-interface-information>";
  std::string result, command;
  OnClient([&] {
    result = Text(Netconf()->ExecuteXMLCommand(rpc));
    command = Text(Netconf()->ExecuteCliCommand("show x", "xml"));
  });
  ASSERT_EQ(AllTexts().at(0), rpc);
  EXPECT_EQ(result.rfind("<rpc-reply>\n<output>", 0), 0u) << result;
  EXPECT_EQ(command.rfind("<rpc-reply xmlns=\"http://xml.orvex.net/netconf/1.0\">", 0), 0u);
}

TEST_F(NetconfTest, OneShotFailuresGiveNull) {
  struct Row {
    const char* what;
    bool failLaunch;
    Fault fault;
    size_t received;
  };
  const Row rows[] = {
      {"no session", true, Fault::kError, 0},
      {"not sent", false, Fault::kFailSend, 0},
      {"no reply", false, Fault::kNoReply, 1},
      {"unprintable", false, Fault::kUnprintable, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    for (int op = 0; op < 3; ++op) {
      responder.Reset();
      if (row.failLaunch) responder.FailLaunches(1);
      else responder.Script(Rule("", row.fault));
      char* result = reinterpret_cast<char*>(1);
      OnClient([&] {
        std::map<std::string, std::string> none;
        if (op == 0) result = Netconf()->ExecuteXMLCommand("<get-x/>");
        if (op == 1) result = Netconf()->ExecuteCliCommand("show x", "text");
        if (op == 2) result = Netconf()->ExecuteNetConfRpc("get-x", none, "text");
      });
      EXPECT_EQ(result, nullptr) << op;
      auto sessions = responder.Sessions();
      ASSERT_EQ(sessions.size(), row.failLaunch ? 0u : 1u);
      if (!row.failLaunch) {
        EXPECT_EQ(sessions[0].received.size(), row.received);
        EXPECT_TRUE(sessions[0].terminated);
      }
    }
  }
  // A reply that reports an error is a reply like any other.
  responder.Reset();
  responder.Script(Rule("", Fault::kError, "unknown command"));
  std::string result;
  OnClient([&] { result = Text(Netconf()->ExecuteCliCommand("show nothing", "text")); });
  EXPECT_NE(result.find("unknown command"), std::string::npos);
}

}  // namespace
