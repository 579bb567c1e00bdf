// The XML session library over the responder program's socket: commits and commands reach the
// program and are recorded there; a peer that never answers holds a caller for the reply
// timeout only; without a socket no session is launched.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "tests/netconf/NetconfFixture.h"
#include "tests/support/NetconfResponderProcess.h"
#include "tests/support/TempDir.h"

namespace {

using kwmtest::NetconfTest;
using kwmtest::Responder;
using kwmtest::Rule;
using Fault = Responder::Fault;

class ResponderSocket : public NetconfTest {
 protected:
  void SetUp() override {
    NetconfTest::SetUp();
    platform::SetXmlSessionResponder(nullptr);
    platform::SetXmlSessionSocket(program.socketPath());
    platform::SetXmlSessionReplyTimeout(300);
    ASSERT_TRUE(program.ok());
  }
  void TearDown() override {
    NetconfTest::TearDown();
    platform::SetXmlSessionSocket("");
  }

  kwmtest::TempDir dir;
  kwmtest::NetconfResponderProcess program{dir.path() + "/netconf.sock"};
};

TEST_F(ResponderSocket, CommitsAndCommandsAreRecordedByTheProgram) {
  std::string err;
  EXPECT_EQ(Commit("system { }", err, "text", "merge", 2), 0) << err;
  std::string reply;
  OnClient([&] {
    char* result = Netconf()->ExecuteCliCommand("show version", "text");
    reply = result ? result : "(null)";
    free(result);
  });
  EXPECT_NE(reply.find("show version"), std::string::npos) << reply;
  ASSERT_TRUE(kwmtest::WaitFor([&] {
    auto sessions = program.Sessions();
    return sessions.size() == 2 && sessions[0].terminated && sessions[1].terminated;
  }));
  auto sessions = program.Sessions();
  ASSERT_EQ(sessions[0].received.size(), 4u);
  EXPECT_EQ(sessions[0].received[0].text,
            "<open-configuration> <batch/>  </open-configuration>");
  EXPECT_EQ(sessions[0].received[3].text, "<close-configuration/>");
  EXPECT_EQ(sessions[1].received.at(0).text,
            "<command format=\"text\">show version</command>");

  // Scripted over the control connection: a refused load.
  ASSERT_TRUE(program.Script(Rule("load-configuration", Fault::kError, "syntax error")));
  EXPECT_EQ(Commit("x", err, "text", "merge", 2), 2000);
  EXPECT_EQ(err, "syntax error");
}

TEST_F(ResponderSocket, APeerThatNeverAnswersHoldsACallForTheReplyTimeoutOnly) {
  ASSERT_TRUE(program.Script(Rule("", Fault::kNoReply, "", -1)));
  const auto started = std::chrono::steady_clock::now();
  std::string err = "none";
  EXPECT_EQ(Commit("x", err, "text", "merge", 2), 2000);  // the open is never answered
  OnClient([&] {
    EXPECT_EQ(Netconf()->ExecuteCliCommand("show x", "text"), nullptr);
  });
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, std::chrono::milliseconds(2 * 300));
  EXPECT_LT(took, std::chrono::milliseconds(3000));
  EXPECT_EQ(err, "none");
  // The session whose open was never answered sent nothing more, not even its close.
  ASSERT_TRUE(kwmtest::WaitFor([&] { return program.Sessions().size() == 2; }));
  EXPECT_EQ(program.Sessions()[0].received.size(), 1u);
}

// A kept session whose peer stopped answering is released at the teardown (under the client
// manager's monitor) without a second wait: its close is not sent.
TEST_F(ResponderSocket, TheTeardownDoesNotWaitAgainOnAPeerThatStoppedAnswering) {
  std::string err;
  EXPECT_EQ(Commit("a", err, "text", "merge", 3), 0);
  ASSERT_TRUE(program.Script(Rule("", Fault::kNoReply, "", -1)));
  EXPECT_EQ(Commit("b", err, "text", "merge", 3), -1);  // the load is never answered
  const auto started = std::chrono::steady_clock::now();
  conn.End();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(250));
  ASSERT_TRUE(kwmtest::WaitFor([&] {
    auto sessions = program.Sessions();
    return sessions.size() == 1 && sessions[0].terminated;
  }));
  EXPECT_EQ(program.Sessions()[0].received.size(), 4u);  // open, load, commit, load
  conn.Open();
}

TEST_F(ResponderSocket, WithoutASocketNoSessionIsLaunched) {
  platform::SetXmlSessionSocket("");
  std::string err;
  EXPECT_EQ(Commit("x", err, "text", "merge", 2), 2000);
  platform::SetXmlSessionSocket(dir.path() + "/nobody.sock");
  EXPECT_EQ(Commit("x", err, "text", "merge", 2), 2000);
  EXPECT_TRUE(program.Sessions().empty());
}

}  // namespace

namespace {

// How long the teardown of a connection with a kept session takes over the socket (the client
// manager's monitor is held throughout it): shown, not asserted.
TEST_F(ResponderSocket, TeardownWithAKeptSessionTakesOneRoundTrip) {
  std::vector<double> micros;
  for (int round = 0; round < 200; ++round) {
    std::string err;
    ASSERT_EQ(Commit("a", err, "text", "merge", 3), 0);
    const auto started = std::chrono::steady_clock::now();
    conn.End();
    micros.push_back(std::chrono::duration<double, std::micro>(
                         std::chrono::steady_clock::now() - started)
                         .count());
    conn.Open();
  }
  std::sort(micros.begin(), micros.end());
  std::cout << "teardown with a kept NETCONF session: p50 " << micros[micros.size() / 2]
            << " us, p99 " << micros[micros.size() * 99 / 100] << " us\n";
  EXPECT_LT(micros[micros.size() / 2], 300000.0);
}

}  // namespace
