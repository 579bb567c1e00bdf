// Configuration sessions: the texts sent, the commit flows over the three modes with faults
// injected at every step, the reply evaluation, the kept ephemeral session and its teardown.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "libkwm/infra/LogManager.h"
#include "tests/netconf/NetconfFixture.h"
#include "tests/support/TraceCapture.h"

namespace {

using kwmtest::MemoryConnection;
using kwmtest::NetconfTest;
using kwmtest::Responder;
using kwmtest::Rule;
using Fault = Responder::Fault;

// The spacing is part of the value: two blanks stand before the closing tag, and Label compares
// whole strings, so a changed blank turns "batch" into "open" in every expected list. The lengths
// checked below, 52 and 83, catch such an edit first.
const char kBatch[] = "<open-configuration> <batch/>  </open-configuration>";
const char kCommit[] =
    "<commit-configuration> <synchronize/> <log>kwm config</log> </commit-configuration>";

// A short name for each text a commit sends.
std::string Label(const std::string& text) {
  // The order of the tests matters. kBatch also contains "<open-configuration>", so it must be
  // matched before the search for "open", and the rollback text starts with "<load-configuration "
  // as well, so it must be matched before "load".
  if (text == kBatch) return "batch";
  if (text == kCommit) return "commit";
  if (text == "<lock-configuration/>") return "lock";
  if (text == "<close-configuration/>") return "close";
  if (text == "<load-configuration rollback=\"0\"/>") return "rollback";
  // The 20 characters are "<load-configuration " with its trailing blank, so a load is recognised
  // whatever its action, format and body are.
  if (text.compare(0, 20, "<load-configuration ") == 0) return "load";
  // A search instead of a prefix test, because the ephemeral template starts with nine blanks
  // before its first tag.
  if (text.find("<open-configuration>") != std::string::npos) return "open";
  // The full text is kept in the label, so a failed list comparison shows what was sent instead of
  // a known step.
  return "other:" + text;
}

std::vector<std::string> Labels(const std::vector<std::string>& texts) {
  std::vector<std::string> labels;
  for (const std::string& text : texts) labels.push_back(Label(text));
  return labels;
}

// Pins the built-in texts byte for byte. The template's 254 characters are its tags plus the runs
// of 9, 19, 22, 22, 22 and 10 blanks written out in the comparison.
TEST(NetconfTexts, FixedTextsAndTheEphemeralTemplate) {
  EXPECT_EQ(strlen(kBatch), 52u);
  EXPECT_EQ(strlen(kCommit), 83u);
  const std::string& t = template_open_eph_configuration;
  ASSERT_EQ(t.size(), 254u);
  EXPECT_EQ(t, std::string(9, ' ') + "<open-configuration>" + std::string(19, ' ') +
                   "<ephemeral-instance>$instance-name</ephemeral-instance>" +
                   std::string(22, ' ') + "<no-pre-config/>" + std::string(22, ' ') +
                   "<commit-check/>" + std::string(22, ' ') + "<delete-on-disconnect/>" +
                   std::string(10, ' ') + "</open-configuration>");
  // The name is filled into the string that is passed in, so a copy is used and the shared
  // template keeps its placeholder for later opens.
  std::string filled = t;
  NetConfSessionManager::GetInstance()->GetNetConfOpenConfigXML(filled, "app_3");
  EXPECT_NE(filled.find("<ephemeral-instance>app_3</ephemeral-instance>"), std::string::npos);
  // The 14 characters of the placeholder give way to the 5 of "app_3": 254 - 14 + 5 = 245.
  // Together with the search above, this shows that nothing else was added or dropped.
  EXPECT_EQ(filled.size(), 254u - strlen("$instance-name") + 5);
}

// Runs each row as a whole batch commit and compares the load request as the responder received
// it, so the choice of attributes, the wrapper element and the escaping are checked together.
TEST_F(NetconfTest, LoadRequestOverFormatAndAction) {
  struct Row {
    const char* format;
    const char* action;
    const char* config;
    const char* request;
  };
  // Format and action are not independent. Format "set" is sent as action "set" with format "text"
  // whatever action was asked for, "patch" picks its own wrapper for text and xml alike, and
  // "factory-default" drops the body. The names are matched exactly: "TEXT" with "Merge" leaves
  // just the two blanks where the attributes would stand, and the body goes in without a wrapper.
  const Row rows[] = {
      {"text", "merge", "system { host-name r1; }",
       "<load-configuration action=\"merge\" format=\"text\" > <configuration-text> system { "
       "host-name r1; } </configuration-text> </load-configuration>"},
      {"set", "merge", "set system host-name r1",
       "<load-configuration action=\"set\" format=\"text\" > <configuration-set> set system "
       "host-name r1 </configuration-set> </load-configuration>"},
      {"xml", "replace", "<system><host-name>r1</host-name></system>",
       "<load-configuration action=\"replace\" format=\"xml\" > <configuration> "
       "<system><host-name>r1</host-name></system> </configuration> </load-configuration>"},
      {"json", "override", "{\"system\":{}}",
       "<load-configuration action=\"override\" format=\"json\" > <configuration> "
       "{\"system\":{}} </configuration> </load-configuration>"},
      {"json", "update", "{}",
       "<load-configuration action=\"update\" format=\"json\" > <configuration> {} "
       "</configuration> </load-configuration>"},
      {"text", "patch", "+ a", "<load-configuration action=\"patch\" format=\"text\" > "
                               "<configuration-patch> + a </configuration-patch> "
                               "</load-configuration>"},
      {"xml", "patch", "<a/>", "<load-configuration action=\"patch\" format=\"xml\" > "
                               "<configuration-patch> <a/> </configuration-patch> "
                               "</load-configuration>"},
      {"text", "factory-default", "ignored",
       "<load-configuration action=\"factory-default\" format=\"text\" ></load-configuration>"},
      // Unknown or differently written names add nothing.
      {"yaml", "delete", "x", "<load-configuration  >x</load-configuration>"},
      {"TEXT", "Merge", "x", "<load-configuration  >x</load-configuration>"},
      // The three characters are escaped for every format but xml.
      {"text", "merge", "a<b>&c", "<load-configuration action=\"merge\" format=\"text\" > "
                                  "<configuration-text> a&lt;b&gt;&amp;c </configuration-text> "
                                  "</load-configuration>"},
      {"set", "replace", "<&>", "<load-configuration action=\"set\" format=\"text\" > "
                                "<configuration-set> &lt;&amp;&gt; </configuration-set> "
                                "</load-configuration>"},
      {"json", "merge", "{\"a\":\"<&>\"}",
       "<load-configuration action=\"merge\" format=\"json\" > <configuration> "
       "{\"a\":\"&lt;&amp;&gt;\"} </configuration> </load-configuration>"},
      {"xml", "merge", "<a>&lt;</a>", "<load-configuration action=\"merge\" format=\"xml\" > "
                                      "<configuration> <a>&lt;</a> </configuration> "
                                      "</load-configuration>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.format) + " " + row.action + " " + row.config);
    // Clears the sessions recorded for the previous row. Without it the second row would find two
    // sessions and the size check would end the test.
    responder.Reset();
    std::string err;
    EXPECT_EQ(Commit(row.config, err, row.format, row.action, 2), 0) << err;
    auto sessions = responder.Sessions();
    ASSERT_EQ(sessions.size(), 1u);
    // A batch commit sends open, load, commit and close in this order, so index 1 is the load
    // request. The size is asserted first because the index would otherwise run past the end after
    // a failed commit.
    ASSERT_EQ(sessions[0].received.size(), 4u);
    EXPECT_EQ(sessions[0].received[1].text, row.request);
    for (const auto& received : sessions[0].received) EXPECT_TRUE(received.wellFormed);
  }
}

// A commit text that is not empty replaces kCommit as a whole, without being merged with it or
// wrapped. Index 2 is the commit, after the open and the load.
TEST_F(NetconfTest, ACommitTextOfTheCallerIsSentUnchanged) {
  std::string err;
  const std::string own = "<commit-configuration><check/></commit-configuration>";
  EXPECT_EQ(Commit("x", err, "text", "merge", 2, own), 0);
  EXPECT_EQ(AllTexts().at(2), own);
}

// The commit flows: the texts sent in order, the result, `err`, and how the session ended.
TEST_F(NetconfTest, CommitFlowsOverModeAndInjectedFailure) {
  // One flow: the rules are the faults to inject, `sent` holds the labels of the texts that
  // reached the responder, so a text whose send failed is missing from it, and `err` is the
  // caller's string after the call.
  struct Row {
    const char* what;
    unsigned int mode;
    std::vector<Responder::Rule> rules;
    std::vector<std::string> sent;
    int code;
    const char* err;
  };
  // `err` as the caller passed it: no reply was evaluated.
  const char* const kUntouched = "stale";
  // A failed open or lock ends the flow with 2000 and no close, while a failure after it still
  // tries the close. A rollback follows a reply that reports an error, or a commit reply that
  // cannot be printed; a missing reply gets none. An `err` of "" with code -1 means the load reply
  // was evaluated and the commit step failed, whereas "stale" means that no reply was evaluated at
  // all. Modes 1 and 7 both take the lock path.
  const Row rows[] = {
      {"batch", 2, {}, {"batch", "load", "commit", "close"}, 0, ""},
      {"exclusive", 1, {}, {"lock", "load", "commit", "close"}, 0, ""},
      {"exclusive, mode 7", 7, {}, {"lock", "load", "commit", "close"}, 0, ""},
      {"lock refused: nothing loaded",
       1,
       {Rule("lock-configuration", Fault::kError, "configuration database locked by alice")},
       {"lock"},
       2000,
       "configuration database locked by alice"},
      {"lock warning", 1, {Rule("lock-configuration", Fault::kWarning, "w")},
       {"lock", "load", "commit", "close"}, 0, ""},
      {"lock without reply", 1, {Rule("lock-configuration", Fault::kNoReply)}, {"lock"}, 2000,
       kUntouched},
      {"lock not sent", 1, {Rule("lock-configuration", Fault::kFailSend)}, {}, 2000, kUntouched},
      {"batch open refused", 2, {Rule("open-configuration", Fault::kError, "no batch")},
       {"batch"}, 2000, "no batch"},
      {"batch open not sent", 2, {Rule("open-configuration", Fault::kFailSend)}, {}, 2000,
       kUntouched},
      {"batch open without reply", 2, {Rule("open-configuration", Fault::kNoReply)}, {"batch"},
       2000, kUntouched},
      {"load not sent", 2, {Rule("load-configuration", Fault::kFailSend)}, {"batch", "close"},
       2000, kUntouched},
      {"load rpc-error: rollback",
       2,
       {Rule("load-configuration", Fault::kError, "syntax error")},
       {"batch", "load", "rollback", "close"},
       2000,
       "syntax error"},
      {"load warning only", 2, {Rule("load-configuration", Fault::kWarning, "statement ignored")},
       {"batch", "load", "commit", "close"}, 0, "statement ignored"},
      {"load without reply", 2, {Rule("load-configuration", Fault::kNoReply)},
       {"batch", "load", "close"}, -1, kUntouched},
      {"load reply unprintable", 2, {Rule("load-configuration", Fault::kUnprintable)},
       {"batch", "load", "close"}, -1, kUntouched},
      {"commit not sent", 2, {Rule("commit-configuration", Fault::kFailSend)},
       {"batch", "load", "close"}, -1, ""},
      {"commit rpc-error: rollback",
       2,
       {Rule("commit-configuration", Fault::kError, "commit check failed")},
       {"batch", "load", "commit", "rollback", "close"},
       2000,
       "commit check failed"},
      {"commit without reply", 2, {Rule("commit-configuration", Fault::kNoReply)},
       {"batch", "load", "commit", "close"}, -1, ""},
      {"commit reply unprintable: rollback", 2,
       {Rule("commit-configuration", Fault::kUnprintable)},
       {"batch", "load", "commit", "rollback", "close"}, -1, ""},
      {"commit reply with ok", 2,
       {Rule("commit-configuration", Fault::kReply, "<rpc-reply>\n<ok/>\n</rpc-reply>")},
       {"batch", "load", "commit", "close"}, 0, ""},
      {"close not sent: no wait", 2, {Rule("close-configuration", Fault::kFailSend)},
       {"batch", "load", "commit"}, 0, ""},
      {"rollback not sent", 2,
       {Rule("load-configuration", Fault::kError, "bad"),
        Rule("load-configuration", Fault::kFailSend)},
       {"batch", "load", "close"}, 2000, "bad"},
      {"ephemeral from the pool", 3, {}, {"open", "load", "commit"}, 0, ""},
      {"ephemeral open refused", 3, {Rule("open-configuration", Fault::kError, "no instance")},
       {"open"}, 2000, "no instance"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The order of the three steps matters: ending the connection first lets a session kept by the
    // previous row send its close into the old recording. Reset then clears that recording, and
    // the new connection starts without a session, so "app_1" is free again.
    conn.End();
    responder.Reset();
    conn.Open();
    // Each rule is used once by default, and rules for the same root are used up in order. In
    // "rollback not sent" the first one answers the load with an error, and the second one meets
    // the rollback, whose root is load-configuration too.
    for (const auto& rule : row.rules) responder.Script(rule);
    // A value that no reply produces, so that an untouched `err` can be told from one that an
    // evaluation emptied.
    std::string err = "stale";
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Commit("system { }", err, "text", "merge", row.mode), row.code);
    // The limit lies below the fixture's reply timeout of 2000 ms, so the rows without a reply
    // fail here if the call sits out the timeout instead of returning early.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
    EXPECT_EQ(err, row.err);
    EXPECT_EQ(Labels(AllTexts()), row.sent);
    auto sessions = responder.Sessions();
    ASSERT_EQ(sessions.size(), 1u);
    // A mode-3 session that opened stays kept; every other one ends with the call.
    const bool kept = row.mode == 3 && row.code == 0;
    // The sessions of modes 1, 2 and 7 must be terminated by the time the call returns, also when
    // the close could not be sent. The refused mode-3 open must leave none behind either.
    EXPECT_EQ(sessions[0].terminated, !kept);
    // The client manager is asked on the connection's own thread because the session and the name
    // belong to that client's context.
    OnClient([&] {
      EXPECT_EQ(ClientManager::GetInstance()->GetNetConfSession() != nullptr, kept);
      EXPECT_EQ(ClientManager::GetInstance()->GetNetConfDB(), kept ? "app_1" : "");
    });
  }
}

TEST_F(NetconfTest, AnXmlBodyThatIsNotWellFormedContentIsRefusedBeforeAnythingIsSent) {
  // The first body would be balanced once pasted into the wrapper: it closes both wrapper
  // elements, adds a request of its own and reopens them. It is therefore the body alone that has
  // to be well-formed. The others have an unclosed tag, a mismatched tag, an undefined entity, a
  // duplicate attribute and a document type.
  const char* bodies[] = {
      "</configuration></load-configuration><request-reboot/><load-configuration><configuration>",
      "<a>", "<a></b>", "&undefined;", "<a x='1' x='2'/>", "<!DOCTYPE a><a/>",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    responder.Reset();
    std::string err;
    EXPECT_EQ(Commit(body, err, "xml", "merge", 2), 2000);
    EXPECT_EQ(err, "The configuration of format xml is not well-formed XML content");
    // The list is empty, so the body is refused before a session is launched, not just before the
    // load is sent.
    EXPECT_TRUE(responder.Sessions().empty());
  }
  // Text and comments are content; NUL bytes are refused in every format.
  std::string err;
  EXPECT_EQ(Commit("plain <!-- c --> <a/>&amp;", err, "xml", "merge", 2), 0);
  // The explicit length of 3 is needed: built from the literal alone, the string would end at the
  // NUL and hold just "a".
  EXPECT_EQ(Commit(std::string("a\0b", 3), err, "text", "merge", 2), 2000);
  EXPECT_EQ(err, "The configuration or the commit text holds a NUL byte");
}

// Two mode-3 commits share one session: the second starts directly with its load, and no close is
// sent between them. The close comes when the connection ends.
TEST_F(NetconfTest, KeptEphemeralSessionOpensOnceAndTheTeardownClosesItAndReturnsTheName) {
  std::string err;
  EXPECT_EQ(Commit("a", err, "text", "merge", 3), 0);
  EXPECT_EQ(Commit("b", err, "text", "merge", 3), 0);
  EXPECT_EQ(Labels(AllTexts()),
            (std::vector<std::string>{"open", "load", "commit", "load", "commit"}));
  // The label "open" does not tell which instance was opened, so the expected text is built from
  // the template with the first pooled name and compared in full.
  std::string open = template_open_eph_configuration;
  Netconf()->GetNetConfOpenConfigXML(open, "app_1");
  EXPECT_EQ(AllTexts()[0], open);

  // Capturing starts before the connection ends, since the trace looked for is written during the
  // teardown.
  kwmtest::TraceCapture traces;
  conn.End();
  auto sessions = responder.Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  // The close is the last text received, so the teardown sends nothing after it before the session
  // is terminated.
  EXPECT_EQ(Labels({sessions[0].received.back().text}), std::vector<std::string>{"close"});
  EXPECT_TRUE(sessions[0].terminated);
  bool traced = false;
  for (const auto& record : traces.Records()) {
    // rfind with position 0 is a prefix test. The prefix stops before the part of the record that
    // varies.
    traced = traced || record.text.rfind("deleteContext:Closing NETCONF session ", 0) == 0;
  }
  EXPECT_TRUE(traced);
  // The name is back: the next client gets it.
  conn.Open();
  OnClient([] { EXPECT_EQ(ClientManager::GetInstance()->AcquireNetConfDBName(), "app_1"); });
}

TEST_F(NetconfTest, AClientsOwnInstanceTakesNoPooledName) {
  std::string err;
  // The instance is set before the first commit, because the open request of that commit is where
  // the name is used.
  OnClient([] { ClientManager::GetInstance()->ConfigureEphSession("fw<1>", true); });
  EXPECT_EQ(Commit("a", err, "text", "merge", 3), 0);
  // The client's own name is escaped: "fw<1>" travels as "fw&lt;1&gt;". The request also differs
  // from the template, with line feeds between its elements and neither no-pre-config nor
  // commit-check.
  EXPECT_EQ(AllTexts()[0],
            "<open-configuration><ephemeral-instance>fw&lt;1&gt;</ephemeral-instance>\n"
            "<delete-on-disconnect/>\n</open-configuration>");
  // The recorded name stays empty although a session was opened, so this client holds no name of
  // the pool.
  OnClient([] { EXPECT_EQ(ClientManager::GetInstance()->GetNetConfDB(), ""); });
}

// The pool holds eight names. The clients stay connected through the whole loop, so no name comes
// back, and the ninth commit fails with 2000 and an empty name.
TEST_F(NetconfTest, TheNinthEphemeralClientGetsNoSession) {
  std::vector<std::unique_ptr<MemoryConnection>> clients;
  std::vector<std::string> names;
  for (int i = 0; i < 9; ++i) {
    clients.push_back(std::make_unique<MemoryConnection>());
    clients.back()->Open();
    int code = 0;
    std::string err;
    // Each commit runs on the thread of its own connection, so each client opens its own session.
    // Run returns after the task is done, which keeps the names in launch order and lets `code` be
    // read right after it.
    clients.back()->Run([&] {
      std::string config = "a";
      code = Netconf()->CommitNetConfConfig(config, err, "text", "merge", "", 3);
      names.push_back(ClientManager::GetInstance()->GetNetConfDB());
    });
    EXPECT_EQ(code, i < 8 ? 0 : 2000) << i;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"app_1", "app_2", "app_3", "app_4", "app_5",
                                             "app_6", "app_7", "app_8", ""}));
  // The ninth session was launched and terminated without sending anything.
  auto sessions = responder.Sessions();
  ASSERT_EQ(sessions.size(), 9u);
  EXPECT_TRUE(sessions[8].received.empty());
  EXPECT_TRUE(sessions[8].terminated);
  // Ending the clients is what terminates the eight kept sessions; until then they stay open. The
  // ninth was already terminated by its failed commit and is left out of the loop below.
  for (auto& client : clients) client->End();
  for (size_t i = 0; i < 8; ++i) EXPECT_TRUE(responder.Sessions()[i].terminated);
}

// A failed open returns only the name that call took, and only in mode 3: the kept session's
// name stays the client's and out of the pool.
TEST_F(NetconfTest, AFailedOpenKeepsTheKeptSessionsName) {
  std::string err;
  // This session is kept under "app_1" and must survive the two failures that follow. Those go
  // through sessions of their own, in batch and in exclusive mode.
  EXPECT_EQ(Commit("a", err, "text", "merge", 3), 0);
  responder.Script(Rule("open-configuration", Fault::kError, "refused"));
  EXPECT_EQ(Commit("b", err, "text", "merge", 2), 2000);
  responder.Script(Rule("lock-configuration", Fault::kError, "refused"));
  EXPECT_EQ(Commit("b", err, "text", "merge", 1), 2000);
  OnClient([] { EXPECT_EQ(ClientManager::GetInstance()->GetNetConfDB(), "app_1"); });
  MemoryConnection other;
  other.Open();
  // The second client shows the state of the pool: had a failed open returned "app_1", this call
  // would hand it out again, and two clients would use the same instance.
  other.Run([] { EXPECT_EQ(ClientManager::GetInstance()->AcquireNetConfDBName(), "app_2"); });
  other.End();
}

TEST_F(NetconfTest, ALaunchThatFailsGivesNoSession) {
  // One failure for each of the two commits. The mode-3 call must not leave a pooled name with the
  // client, and a launch that fails is not recorded as a session.
  responder.FailLaunches(2);
  std::string err;
  EXPECT_EQ(Commit("a", err, "text", "merge", 2), 2000);
  EXPECT_EQ(Commit("a", err, "text", "merge", 3), 2000);
  OnClient([] { EXPECT_EQ(ClientManager::GetInstance()->GetNetConfDB(), ""); });
  EXPECT_TRUE(responder.Sessions().empty());
}

// Sends one marker through each way in: an xml body, a text body, a commit text of the caller, a
// command, an RPC parameter and a raw XML command.
TEST_F(NetconfTest, SecretsInBodiesNeverReachTheTrace) {
  kwmtest::TraceCapture traces;
  const std::string secret = "SECRET-9f3a";
  std::string err;
  OnClient([] { ClientManager::GetInstance()->ConfigureEphSession("", true); });
  EXPECT_EQ(Commit("<authentication><encrypted-password>" + secret +
                       "</encrypted-password></authentication>",
                   err, "xml", "merge", 2),
            0);
  EXPECT_EQ(Commit("password " + secret, err, "text", "merge", 2,
                   "<commit-configuration><log>" + secret + "</log></commit-configuration>"),
            0);
  OnClient([&] {
    std::map<std::string, std::string> params = {{"key", secret}};
    // The three calls return buffers that the caller releases with free. A null result needs no
    // check, since free accepts it.
    free(Netconf()->ExecuteCliCommand("show " + secret, "text"));
    free(Netconf()->ExecuteNetConfRpc("get-secret", params, "xml"));
    free(Netconf()->ExecuteXMLCommand("<x>" + secret + "</x>"));
  });
  // Without this check the loop below would pass on an empty capture and prove nothing.
  ASSERT_FALSE(traces.Records().empty());
  for (const auto& record : traces.Records()) {
    EXPECT_EQ(record.text.find(secret), std::string::npos) << record.text;
  }
  // The built-in commit text, used by the first commit, is traced in full. The caller's own commit
  // text carries the marker, so it must not appear in any record.
  EXPECT_TRUE(traces.Has(LogManager::kFlagGeneral,
                         "CommitNetConfConfig:" + std::string(kCommit)));
}

// Replies evaluated through the library's own node sets.
class ReplyEvaluation : public NetconfTest {
 protected:
  // Gets a node set the way the library builds it: the reply is scripted before <get/> is sent,
  // then fetched and parsed. The session is terminated before the return, so the node set has to
  // outlive it. The caller owns the result and frees it with xs_node_set_free_rpc_reply_netconf.
  xmlNodeSet* ReplyOf(const std::string& text) {
    responder.Script(Rule("", Fault::kReply, text));
    orvex::xs_session_s* session = xs_session_launch_netconf(nullptr, nullptr, 0);
    EXPECT_EQ(xs_rpc_send_netconf(session, "<get/>"), 0);
    xmlNodeSet* reply = xs_rpc_get_reply_netconf(session);
    xs_session_terminate(session);
    return reply;
  }
};

TEST_F(ReplyEvaluation, LoadAndCommitRepliesTable) {
  // The line feeds around the body become text nodes between the elements, so the evaluators have
  // to cope with blank siblings.
  auto error = [](const std::string& severity, const std::string& body) {
    return "<rpc-error>\n<error-severity>" + severity + "</error-severity>\n" + body +
           "\n</rpc-error>";
  };
  // The same children are judged twice, and the columns differ where the two evaluators do.
  struct Row {
    std::string what;
    std::string children;  // of the reply's element (load) or the reply itself (commit)
    int loadCode;
    std::string loadMsg;
    int commitCode;
    std::string commitMsg;
  };
  const std::string message = "<error-message>\n  first  \n</error-message>";
  // A load succeeds with <ok/> or with warnings alone; with neither it stays at 2000, while a
  // commit stays at 0. The load evaluation stops at the first error, so "error then warning then
  // ok" gives "first", whereas the commit evaluation reads on and gives "first:second". Messages
  // are trimmed and joined with a colon. Just the exact word "warning" counts as one; an empty
  // severity or "Warning" is an error. A bad-element is reported when a blank text node precedes
  // it in error-info.
  const Row rows[] = {
      {"ok", "<ok/>", 0, "", 0, ""},
      {"neither ok nor error", "<something/>", 2000, "", 0, ""},
      {"warning only", error("warning", message), 0, "first", 0, "first"},
      {"warning then error",
       error("warning", message) + "\n" +
           error("error", "<error-message>second</error-message>"),
       2000, "first:second", 2000, "first:second"},
      {"error then ok", error("error", message) + "<ok/>", 2000, "first", 2000, "first"},
      {"error then warning then ok",
       error("error", message) + "\n" +
           error("warning", "<error-message>second</error-message>") + "\n<ok/>",
       2000, "first", 2000, "first:second"},
      {"two warnings then ok",
       error("warning", message) + "\n" +
           error("warning", "<error-message>second</error-message>") + "\n<ok/>",
       0, "first:second", 0, "first:second"},
      {"two messages in one error",
       error("error", message + "<error-message>second</error-message>"), 2000, "first:second",
       2000, "first:second"},
      {"bad-element",
       error("error", message +
                          "<error-info>\n<bad-element> interfaces </bad-element>\n</error-info>"),
       2000, "first bad-element:interfaces", 2000, "first bad-element:interfaces"},
      {"bad-element as first child does not count",
       error("error", "<error-info><bad-element>x</bad-element></error-info>"), 2000, "", 2000,
       ""},
      {"empty severity and message", error("", "<error-message/>"), 2000, "", 2000, ""},
      {"severity Warning is an error", error("Warning", message), 2000, "first", 2000, "first"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The load results sit one element deeper than those of a commit: here the children are
    // wrapped in load-configuration-results, below they stand directly in the reply.
    xmlNodeSet* load = ReplyOf("<rpc-reply>\n<load-configuration-results>\n" + row.children +
                               "\n</load-configuration-results>\n</rpc-reply>");
    ASSERT_NE(load, nullptr);
    // Both start values are deliberate. The row with neither ok nor error must end at 2000, and
    // "stale" must be gone even where no message was found, as in the "ok" row.
    int code = 2000;
    std::string msg = "stale";
    Netconf()->ProcessLoadReplyXML(load, code, msg);
    EXPECT_EQ(code, row.loadCode);
    EXPECT_EQ(msg, row.loadMsg);
    // The function takes the address of the pointer and sets it to null, so the variable cannot be
    // used or freed again by mistake.
    xs_node_set_free_rpc_reply_netconf(&load);
    EXPECT_EQ(load, nullptr);

    xmlNodeSet* commit = ReplyOf("<rpc-reply>\n" + row.children + "\n</rpc-reply>");
    ASSERT_NE(commit, nullptr);
    // The commit evaluation starts from success and an empty message, as after a clean load. In
    // the commit flow a load warning is still in `err` after the commit, so that string is not
    // expected to be emptied here.
    code = 0;
    msg.clear();
    Netconf()->ProcessCommitReplyXML(commit, code, msg);
    EXPECT_EQ(code, row.commitCode);
    EXPECT_EQ(msg, row.commitMsg);
    xs_node_set_free_rpc_reply_netconf(&commit);
  }
  // A null address is accepted and does nothing.
  xs_node_set_free_rpc_reply_netconf(nullptr);
}

TEST_F(ReplyEvaluation, ANodeSetHoldsTheRootsChildrenWithBlanksAndPrintsTheTextExactly) {
  const std::string text = "<rpc-reply a=\"1\">\n  <ok/>\n</rpc-reply>";
  xmlNodeSet* reply = ReplyOf(text);
  ASSERT_NE(reply, nullptr);
  // The three nodes are the blank text before <ok/>, the element itself and the line feed after
  // it. Code that walks a node set must therefore check node types and not take the first entry
  // for an element.
  ASSERT_EQ(reply->nodeNr, 3);
  EXPECT_EQ(reply->nodeTab[0]->type, XML_TEXT_NODE);
  EXPECT_STREQ(reinterpret_cast<const char*>(reply->nodeTab[1]->name), "ok");
  char* printed = xs_print_nodeset_to_buffer(reply);
  ASSERT_NE(printed, nullptr);
  // The set holds just the root's children, yet the printed text includes the root with its
  // attribute and all blanks. The comparison is by content, as the right side is a std::string.
  EXPECT_EQ(printed, text);
  free(printed);
  xs_node_set_free_rpc_reply_netconf(&reply);
  // Nothing sent, nothing pending: NULL at once.
  orvex::xs_session_s* session = xs_session_launch_netconf(nullptr, nullptr, 0);
  EXPECT_EQ(xs_rpc_get_reply_netconf(session), nullptr);
  xs_session_terminate(session);
}

}  // namespace
