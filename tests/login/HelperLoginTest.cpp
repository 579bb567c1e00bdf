// The daemon's login through the helper, with our pell under pam_wrapper and with stand-in
// helpers that misbehave: every refusal is bounded by the read time-out and leaves no helper
// process behind.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>

#include "daemon/HelperLogin.h"
#include "tests/login/PellInstall.h"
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
       "the helper gave no answer"},
      {"never greets", "exec sleep 60", "x", false, "", "the helper did not greet"},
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

}  // namespace
}  // namespace logintest
