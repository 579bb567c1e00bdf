// The daemon's login through the helper, with our pell under pam_wrapper and with stand-in
// helpers that misbehave: every refusal is bounded by the exchange's time-out and leaves no
// helper process behind.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>

#include "daemon/HelperLogin.h"
#include "tests/login/PellInstall.h"
#include "tests/login/ProcessEnded.h"
#include "tests/support/TempDir.h"

namespace logintest {
namespace {

const char kGreeting[] = "echo '<?xml version=\"1.0\"?><orvexscript><!-- session start -->'; ";

std::string Answer(const std::string& status, const std::string& loginName) {
  return "printf '<rpc-reply><status>" + status + "</status><login-name>" + loginName +
         "</login-name></rpc-reply></orvexscript>\\n'";
}

struct Row {
  const char* what;
  std::string script;  // empty: our pell
  std::string password;
  bool loggedIn;
  std::string loginName;
  std::string reason;
};

TEST(HelperLoginTest, OutcomesAndNoHelperLeftBehind) {
  PellInstall pell;
  kwmtest::TempDir scratch;
  const std::string pidFile = scratch.path() + "/pid";
  const std::string recordPid = "echo $$ > " + pidFile + "; ";
  const Row rows[] = {
      {"good password", "", "alice-pw-1", true, "alice", ""},
      {"bad password", "", "wrong", false, "",
       "the helper refused: Authentication failed: Authentication failure"},
      {"another login name", std::string(kGreeting) + Answer("success", "bob"), "x", true, "bob",
       ""},
      {"status with blanks", std::string(kGreeting) + Answer(" success\n", "alice"), "x", true,
       "alice", ""},
      {"status other than success", std::string(kGreeting) + Answer("failed", "alice"), "x", false,
       "", "the helper refused: "},
      {"no login name", std::string(kGreeting) + Answer("success", ""), "x", false, "",
       "the helper refused: "},
      {"exits before greeting", "exit 0", "x", false, "", "the helper did not greet"},
      {"cannot run", "exec /nonexistent/pell", "x", false, "", "the helper did not greet"},
      {"dies mid-answer",
       std::string(kGreeting) + "printf '<rpc-reply><status>success</status><login-'; kill -9 $$",
       "x", false, "", "the helper gave no answer"},
      {"never answers", std::string(kGreeting) + "exec sleep 60", "x", false, "",
       "the helper did not finish within 1 s"},
      {"never greets", "exec sleep 60", "x", false, "", "the helper did not finish within 1 s"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.script.empty())
      pell.InstallScript(recordPid + "exec " + std::string(KWM_PELL_BINARY) + " \"$@\"");
    else
      pell.InstallScript(recordPid + row.script);
    auto start = std::chrono::steady_clock::now();
    kwmd::HelperLoginOutcome outcome = kwmd::LogInThroughHelper("alice", row.password, 1);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 3.0) << "bounded by the read time-out";
    EXPECT_EQ(outcome.loggedIn, row.loggedIn);
    EXPECT_EQ(outcome.loginName, row.loginName);
    EXPECT_EQ(outcome.reason, row.reason);
    EXPECT_EQ(outcome.reason.find("alice-pw-1"), std::string::npos);
    pid_t helper = 0;
    std::ifstream(pidFile) >> helper;
    ASSERT_GT(helper, 0);
    EXPECT_EQ(kill(helper, 0), -1) << "the helper was killed and reaped";
    EXPECT_EQ(errno, ESRCH);
  }
}

// The exchange ends at one deadline, however the helper goes about it: trickling its greeting,
// or not reading a request larger than a pipe holds. Its whole group goes (the child it left
// running too), and the helper is reaped.
TEST(HelperLoginTest, ExchangeEndsAtItsDeadline) {
  PellInstall pell;
  kwmtest::TempDir scratch;
  const std::string pids = scratch.path() + "/pids";
  const std::string leaveChild = "sleep 60 & echo $$ $! > " + pids + "; ";
  const Row rows[] = {
      {"trickles",
       leaveChild + "printf '<orvexscript>'; while :; do printf '<x/>'; sleep 0.2; done", "x",
       false, "", "the helper did not finish within 2 s"},
      {"does not read", leaveChild + "exec sleep 60", std::string(200000, 'p'), false, "",
       "the helper did not finish within 2 s"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    pell.InstallScript(row.script);
    auto start = std::chrono::steady_clock::now();
    kwmd::HelperLoginOutcome outcome = kwmd::LogInThroughHelper("alice", row.password, 2);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(seconds, 1.9);
    EXPECT_LT(seconds, 3.0);
    EXPECT_FALSE(outcome.loggedIn);
    EXPECT_EQ(outcome.reason, row.reason);
    pid_t helper = 0, child = 0;
    std::ifstream(pids) >> helper >> child;
    ASSERT_GT(child, 0);
    EXPECT_EQ(kill(helper, 0), -1) << "the helper was reaped";
    // Killed with the group before the helper was reaped; it ends as the signal lands.
    EXPECT_TRUE(kwmtest::WaitFor([&] { return ProcessEnded(child); }, 1000))
        << "its child was killed with the group";
  }
}

}  // namespace
}  // namespace logintest
