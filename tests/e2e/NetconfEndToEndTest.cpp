// NETCONF end to end: a real kwmd whose XML sessions go to the responder program, Thrift-compiler
// clients of kwmd.Netconf in C++ and Python.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <thrift/TApplicationException.h>
#include <thrift/protocol/TMultiplexedProtocol.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Netconf.h"  // kwmd.Netconf, generated from examples/kwmd_netconf.thrift
#include "tests/e2e/KwmdFixture.h"
#include "tests/support/NetconfResponderProcess.h"
#include "tests/support/Sanitized.h"

namespace e2e {
namespace {

using apache::thrift::TApplicationException;
using apache::thrift::protocol::TMultiplexedProtocol;
using ::testing::HasSubstr;
using ::testing::Not;
using Session = platform::NetconfResponder::Session;

// One connection to kwmd with a client of kwmd.Netconf.
struct NetconfClient {
  explicit NetconfClient(int port)
      : conn(port), netconf(std::make_shared<TMultiplexedProtocol>(conn.protocol, "kwmd.Netconf")) {}

  // Goes through on any mode and format without checking them. The tests that expect a kept
  // session pass mode 3. A call that kwmd refuses throws TApplicationException, whereas a commit
  // that fails comes back as a reply with a code and an err text.
  kwmd_thrift::CommitReply Commit(const std::string& config, int mode,
                                  const std::string& format = "text") {
    kwmd_thrift::CommitRequest request;
    request.__set_config(config);
    request.__set_format(format);
    request.__set_action("merge");
    request.__set_mode(mode);
    kwmd_thrift::CommitReply reply;
    netconf.CommitNetConfConfig(reply, request);
    return reply;
  }
  // The command's reply, or the text of the exception it got.
  std::string Command(const std::string& command) {
    // Catching the exception here lets a test match a reply and a refusal with the same string
    // checks, also on a worker thread, where an exception that escapes would end the whole test
    // program.
    try {
      std::string reply;
      netconf.ExecuteCliCommand(reply, command, "text");
      return reply;
    } catch (const TApplicationException& e) {
      return e.what();
    }
  }

  // Declared ahead of netconf because members are initialised in declaration order and netconf
  // wraps conn.protocol.
  SampleConnection conn;
  kwmd_thrift::NetconfClient netconf;
};

class NetconfEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(responder.ok());
    ASSERT_TRUE(kwmd.Start(ConfigWithPeer(Kwmd::ConfigText("127.0.0.1:1"))) ) << kwmd.output();
  }
  std::string ConfigWithPeer(const std::string& config) {
    // The lines are appended to a complete configuration, so the result still holds all that
    // ConfigText wrote. The trace flags matter to the test that searches the trace file.
    return config + "system services extension-service netconf = socket=" +
           responder.socketPath() + " reply-timeout=2\n" +
           "system services extension-service traceoptions flag all\n";
  }
  // The texts the responder received in session `index` once it is terminated.
  std::vector<std::string> TextsOfEnded(size_t index) {
    // Declared outside the lambda so that the last snapshot polled is the one read below.
    std::vector<Session> sessions;
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // After a timeout the size check below keeps the index in range, and the caller gets an empty
    // or incomplete list.
    EXPECT_TRUE(kwmtest::WaitFor([&] {
      sessions = responder.Sessions();
      return sessions.size() > index && sessions[index].terminated;
    }));
    std::vector<std::string> texts;
    if (sessions.size() > index) {
      for (const auto& received : sessions[index].received) texts.push_back(received.text);
    }
    return texts;
  }

  // The order of these members matters: the responder's socket path is built from dir, and
  // destruction runs in reverse, so kwmd goes first, then its peer, then the directory with the
  // socket.
  kwmtest::TempDir dir;
  kwmtest::NetconfResponderProcess responder{dir.path() + "/netconf.sock"};
  Kwmd kwmd;
};

TEST_F(NetconfEndToEnd, ACommandAnRpcAndAnXmlCommandAreAnswered) {
  NetconfClient client(kwmd.port());
  EXPECT_THAT(client.Command("  show version\n"), HasSubstr("show version"));
  std::string rpc, xml;
  // The option value "True" turns into the empty element <terse/>. The expected text is escaped
  // because the request comes back as text inside the responder's reply.
  client.netconf.ExecuteNetConfRpc(rpc, "get-route-information", {{"terse", "True"}}, "xml");
  EXPECT_THAT(rpc, HasSubstr("&lt;get-route-information format=\"xml\"&gt;&lt;terse/&gt;"));
  client.netconf.ExecuteXMLCommand(xml, "<get-chassis-inventory/>");
  // rfind with position 0 can match at the very start or not at all, so this is a test for a
  // prefix.
  EXPECT_EQ(xml.rfind("<rpc-reply>\n<output>", 0), 0u) << xml;
  // The responder saw the command without the blanks and the newline that the client sent around
  // it.
  EXPECT_EQ(TextsOfEnded(0), std::vector<std::string>{"<command format=\"text\">show version</command>"});
  // A name that is not an XML name is refused before anything is sent.
  try {
    // Put into the request unchanged, this name would close one tag and open another.
    client.netconf.ExecuteNetConfRpc(rpc, "a><b", {}, "xml");
    ADD_FAILURE() << "answered";
  } catch (const TApplicationException& e) {
    EXPECT_THAT(std::string(e.what()), HasSubstr("GRPC_STATUS_UNAVAILABLE"));
  }
}

TEST_F(NetconfEndToEnd, AKeptSessionCommitsTwiceAndTheConnectionsEndClosesItAndReturnsTheName) {
  {
    // The inner scope ends the connection: without the client's destruction the kept session would
    // stay open and TextsOfEnded would time out.
    NetconfClient client(kwmd.port());
    EXPECT_EQ(client.Commit("a", 3).code, 0);
    EXPECT_EQ(client.Commit("b", 3).code, 0);
  }
  std::vector<std::string> texts = TextsOfEnded(0);
  // Six texts are one that opens the database, two for each of the two commits, and one that
  // closes it. A session opened per commit would spread them over two sessions.
  ASSERT_EQ(texts.size(), 6u);
  EXPECT_THAT(texts[0], HasSubstr("<ephemeral-instance>app_1</ephemeral-instance>"));
  EXPECT_EQ(texts[5], "<close-configuration/>");
  EXPECT_EQ(responder.Sessions().size(), 1u);  // opened once
  // The name went back with the connection: the next client gets it.
  NetconfClient next(kwmd.port());
  EXPECT_EQ(next.Commit("c", 3).code, 0);
  ASSERT_TRUE(kwmtest::WaitFor([&] { return responder.Sessions().size() == 2; }));
  EXPECT_THAT(responder.Sessions()[1].received.at(0).text, HasSubstr(">app_1<"));
}

TEST_F(NetconfEndToEnd, EightClientsAtOnceEachOnItsOwnSession) {
  // Every connection stays open until all have committed: each holds its name meanwhile.
  std::vector<std::unique_ptr<NetconfClient>> clients;
  for (int i = 0; i < 8; ++i) clients.push_back(std::make_unique<NetconfClient>(kwmd.port()));
  std::vector<std::thread> threads;
  std::vector<std::string> replies(8);
  // Starts at -2, which is neither the 0 of a commit that worked nor the -1 of a failed one, so a
  // code that was never stored stands out.
  std::vector<int> codes(8, -2);
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value since the loop goes on changing i. Each thread writes
    // elements of its own in the vectors, which have their full size already, so no lock is
    // needed.
    threads.emplace_back([&, i] {
      replies[i] = clients[i]->Command("show client-" + std::to_string(i));
      codes[i] = clients[i]->Commit("client " + std::to_string(i), 3).code;
    });
  }
  // The join has to come before clients.clear(), as the threads use the clients. Clearing them
  // then closes the connections, which ends the kept sessions awaited below.
  for (auto& thread : threads) thread.join();
  clients.clear();
  std::set<std::string> names;
  for (int i = 0; i < 8; ++i) {
    EXPECT_THAT(replies[i], HasSubstr("show client-" + std::to_string(i)));
    EXPECT_EQ(codes[i], 0);
  }
  ASSERT_TRUE(kwmtest::WaitFor([&] {
    auto sessions = responder.Sessions();
    // Each of the 8 clients causes two sessions, one for its command and one for its commit, hence
    // 16.
    if (sessions.size() != 16) return false;
    for (const auto& session : sessions) {
      if (!session.terminated) return false;
    }
    return true;
  }));
  for (const auto& session : responder.Sessions()) {
    const std::string& first = session.received.at(0).text;
    std::string::size_type at = first.find("<ephemeral-instance>");
    // The tag is 20 characters long and a name such as app_1 has 5. Command sessions have no such
    // tag and are skipped. Two commits that shared a name would leave fewer than eight entries in
    // the set.
    if (at != std::string::npos) names.insert(first.substr(at + 20, 5));
  }
  EXPECT_EQ(names, (std::set<std::string>{"app_1", "app_2", "app_3", "app_4", "app_5", "app_6",
                                          "app_7", "app_8"}));
}

TEST_F(NetconfEndToEnd, ASecretInAConfigurationNeverReachesTheTraceFile) {
  const std::string marker = "MARKER-5ec7e7";
  NetconfClient client(kwmd.port());
  EXPECT_EQ(client.Commit("<encrypted-password>" + marker + "</encrypted-password>", 2, "xml").code,
            0);
  EXPECT_EQ(client.Commit("set system root-authentication " + marker, 3).code, 0);
  // The reply has to contain the marker, which proves that it went through kwmd in both directions
  // before the traces are searched for it.
  EXPECT_THAT(client.Command("request key " + marker), HasSubstr(marker));
  std::string traces;
  // The command is the last call made, so once its reply is traced, the traces of the commits
  // before it can be searched as well.
  ASSERT_TRUE(kwmtest::WaitFor([&] {
    traces = kwmd.Traces();
    return traces.find("ExecuteCliCommand:reply of ") != std::string::npos;
  }));
  // Shows that the commits are traced at all; otherwise the check for the missing marker would
  // also pass on traces that left them out.
  EXPECT_THAT(traces, HasSubstr("CommitNetConfConfig:load request (format xml, action merge)"));
  EXPECT_THAT(traces, Not(HasSubstr(marker)));
}

TEST_F(NetconfEndToEnd, APythonClientRunsACommandAndACommit) {
  std::string command = "/usr/bin/python3 " NETCONF_CLIENT_PY " --gen-py " NETCONF_GEN_PY
                        " --connect 127.0.0.1:" + std::to_string(kwmd.port()) + " 2>&1";
  const CommandOutput ran = OutputOf(command);
  EXPECT_EQ(ran.status, 0) << ran.text;
  EXPECT_THAT(ran.text, HasSubstr("cli: <rpc-reply"));
  EXPECT_THAT(ran.text, HasSubstr("show python"));
  EXPECT_THAT(ran.text, HasSubstr("commit: 0 ''"));
}

// A reply above max-message-size (the Thrift object's, 4 MiB by default) is refused from its
// length alone, never read into kwmd: a command answers UNAVAILABLE naming the bound, and eight
// such replies at once leave kwmd's peak memory well below one of them. A commit whose load
// reply is refused answers -1, and its kept session goes: the next commit opens a new one.
TEST_F(NetconfEndToEnd, RepliesAboveTheMaximumMessageSizeAreRefusedFromTheirLength) {
  using Fault = platform::NetconfResponder::Fault;
  constexpr long kBound = 4 * 1024 * 1024;
  constexpr int kClients = 8;
  // 40 << 20 is 41943040 characters, ten times the bound; with the 40 characters of markup the
  // reply has 41943080 bytes. A sanitized build uses 5 << 20, which is smaller but still above
  // 4194304.
  const std::string huge = "<rpc-reply><output>" +
                           std::string(kwmtest::kSanitized ? 5 << 20 : 40 << 20, 'x') +
                           "</output></rpc-reply>";
  const std::string refusal = "NETCONF reply of " + std::to_string(huge.size()) +
                              " bytes is larger than the maximum message size of 4194304 bytes";
  // With -1 the scripted reply serves all nine commands that follow; the 1 used further down
  // limits it to one load.
  ASSERT_TRUE(responder.Script({"command", Fault::kReply, huge, -1}));
  const int fresh = FiguresOf(kwmd.pid()).descriptors;
  // The client is a temporary, so its connection closes at the end of this statement. This first
  // refusal also makes the idle figures below those of a process that has already handled one.
  EXPECT_THAT(NetconfClient(kwmd.port()).Command("show first"), HasSubstr(refusal));
  // Closing is not immediate: the idle figures are taken once the descriptors are back to the
  // number before the first client.
  ASSERT_TRUE(kwmtest::WaitFor([&] { return FiguresOf(kwmd.pid()).descriptors <= fresh; }));
  const ProcessFigures idle = FiguresOf(kwmd.pid());
  RecordFigures("idle", idle);

  std::vector<std::unique_ptr<NetconfClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<NetconfClient>(kwmd.port()));
  }
  std::vector<std::string> answers(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] { answers[i] = clients[i]->Command("show big"); });
  }
  for (auto& thread : threads) thread.join();
  clients.clear();
  for (const std::string& answer : answers) {
    EXPECT_THAT(answer, HasSubstr("GRPC_STATUS_UNAVAILABLE Details: " + refusal));
  }
  // VmHWM is the highest resident size the process has had, so reading it once afterwards catches
  // the peak without sampling during the calls.
  const long peakKb = ProcessStatusKb(kwmd.pid(), "VmHWM:");
  RecordProperty("peak_rss_kb", static_cast<int>(peakKb));
  if (!kwmtest::kSanitized) {
    // The allowance is 8 * (4194304 + 2097152) / 1024 = 49152 kB above idle, 6 MiB per client,
    // while eight replies held in full would need about 320 MiB. Sanitizers add memory of their
    // own, so their builds skip the check.
    EXPECT_LT(peakKb, idle.rssKb + kClients * (kBound + 2 * 1024 * 1024) / 1024)
        << "idle " << idle.rssKb << " kB";
  }

  // Also clears the recorded sessions, which is why the wait below can count two and find the
  // refused one at index 0.
  ASSERT_TRUE(responder.Reset());
  ASSERT_TRUE(responder.Script({"load-configuration", Fault::kReply, huge, 1}));
  {
    NetconfClient committer(kwmd.port());
    kwmd_thrift::CommitReply refused = committer.Commit("a", 3);
    EXPECT_EQ(refused.code, -1);
    EXPECT_EQ(refused.err, refusal);
    EXPECT_EQ(committer.Commit("b", 3).code, 0);
    // The refused session was terminated at once, its database name back in the pool; the
    // second commit opened a session of its own with that name, which the client keeps.
    ASSERT_TRUE(kwmtest::WaitFor([&] {
      // Polled while committer is still in scope, because its end would terminate the second
      // session too.
      auto sessions = responder.Sessions();
      return sessions.size() == 2 && sessions[0].terminated && !sessions[1].terminated;
    }));
    EXPECT_THAT(responder.Sessions()[1].received.at(0).text,
                HasSubstr("<ephemeral-instance>app_1</ephemeral-instance>"));
  }
  EXPECT_TRUE(
      kwmtest::WaitFor([&] { return FiguresOf(kwmd.pid()).descriptors <= idle.descriptors; }));
  RecordFigures("after", FiguresOf(kwmd.pid()));
}

// Not a test of the fixture, since that configures a NETCONF peer and here there must be none.
TEST(NetconfEndToEndRefusals, NoPeerIsUnavailableAndWithoutALoginUnauthenticated) {
  Kwmd plain;
  ASSERT_TRUE(plain.Start(Kwmd::ConfigText("127.0.0.1:1"))) << plain.output();
  NetconfClient client(plain.port());
  EXPECT_THAT(client.Command("show version"),
              HasSubstr("GRPC_STATUS_UNAVAILABLE Details: NETCONF is not available"));
  try {
    // Without a peer a commit is refused as a call and throws; it does not come back as a reply
    // with code -1.
    client.Commit("a", 2);
    ADD_FAILURE() << "answered";
  } catch (const TApplicationException& e) {
    EXPECT_THAT(std::string(e.what()), HasSubstr("GRPC_STATUS_UNAVAILABLE"));
  }
  plain.Stop();

  // This kwmd has no peer either, yet it answers UNAUTHENTICATED: the login is checked before the
  // peer matters.
  Kwmd guarded;
  ASSERT_TRUE(guarded.Start(Kwmd::RequireLogins(Kwmd::ConfigText("127.0.0.1:1"))))
      << guarded.output();
  NetconfClient stranger(guarded.port());
  EXPECT_THAT(stranger.Command("show version"),
              HasSubstr("GRPC_STATUS_UNAUTHENTICATED Details: Client is not authenticated"));
}

}  // namespace
}  // namespace e2e
