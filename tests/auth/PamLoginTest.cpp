// Logins through PAM's "login" service under pam_wrapper: pam_matrix checks the passwords, the
// test module before it sends an information message, expires an account, renames the user,
// asks a visible prompt or holds a login, by user name.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "libkwm/infra/KwmPam.h"
#include "libkwm/infra/LogManager.h"
#include "libkwm/infra/ServiceUtility.h"
#include "platform/SystemLog.h"
#include "tests/session/SessionTestSupport.h"
#include "tests/support/PamLogin.h"
#include "tests/support/TempDir.h"
#include "tests/support/TraceCapture.h"

KWMTEST_RUN_UNDER_PAM();

namespace {

struct LoginRow {
  const char* what;
  const char* user;
  const char* password;
  int result;
  const char* reason;
};

// Every password of the fixture's database appears in some row.
const std::vector<LoginRow> kLogins = {
    {"good password", "alice", "alice-pw-1", KWM_PAM_OK, ""},
    {"bad password", "alice", "bob-pw-2", KWM_PAM_REFUSED, "Authentication failure"},
    {"empty password", "alice", "", KWM_PAM_REFUSED, "Authentication failure"},
    {"unknown user", "mallory", "maint-pw-3", KWM_PAM_REFUSED, "Authentication failure"},
    {"information message", "info", "info-pw-6", KWM_PAM_REFUSED, "Conversation error"},
    {"expired account", "expired", "expired-pw-5", KWM_PAM_REFUSED,
     "Authentication token is no longer valid; new one required"},
    {"remapped user", "remap", "alice-pw-1", KWM_PAM_REFUSED, "Unable to get user: remap"},
    {"visible prompt answered with the user", "visible", "visible-pw-7", KWM_PAM_OK, ""},
    {"another account", "oper", "oper-pw-4", KWM_PAM_OK, ""},
};

class PamLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kwmtest::PamWrapped()) GTEST_SKIP() << "needs pam_wrapper and nss_wrapper";
    files_.UseInThisProcess();
    passwords_ = dir_.ReadFile("passdb");
  }

  kwmtest::TempDir dir_;
  kwmtest::PamFiles files_{dir_};
  std::string passwords_;  // the database as it was before the test
};

TEST_F(PamLoginTest, ResultsAndReasons) {
  for (const LoginRow& row : kLogins) {
    SCOPED_TRACE(row.what);
    char err[256];
    memset(err, 'x', sizeof err);
    EXPECT_EQ(kwm_pam_authenticate(row.user, row.password, err, sizeof err), row.result);
    EXPECT_STREQ(err, row.reason);
  }
  // The expired account's token was not "changed" to the old password, and the remapped
  // login really was authenticated as alice before it was refused.
  EXPECT_EQ(files_.Log().find("chauthtok"), std::string::npos) << files_.Log();
  EXPECT_NE(files_.Log().find("account expired"), std::string::npos) << files_.Log();
  EXPECT_EQ(dir_.ReadFile("passdb"), passwords_);
}

TEST_F(PamLoginTest, NullArgumentsAndShortBuffers) {
  char err[64];
  struct Row {
    const char* what;
    const char* user;
    const char* password;
  };
  for (const Row& row : {Row{"no user", nullptr, "alice-pw-1"}, Row{"no password", "alice", nullptr},
                         Row{"neither", nullptr, nullptr}}) {
    SCOPED_TRACE(row.what);
    memset(err, 'x', sizeof err);
    EXPECT_EQ(kwm_pam_authenticate(row.user, row.password, err, sizeof err), KWM_PAM_NULL_ARG);
    EXPECT_STREQ(err, "");
  }
  EXPECT_EQ(kwm_pam_authenticate("alice", "alice-pw-1", nullptr, 64), KWM_PAM_NULL_ARG);

  // The reason cut to errlen - 1 characters and a NUL; nothing past errlen is written.
  memset(err, 'x', sizeof err);
  EXPECT_EQ(kwm_pam_authenticate("alice", "wrong", err, 5), KWM_PAM_REFUSED);
  EXPECT_STREQ(err, "Auth");
  EXPECT_EQ(err[5], 'x');
  memset(err, 'x', sizeof err);
  EXPECT_EQ(kwm_pam_authenticate("alice", "wrong", err, 1), KWM_PAM_REFUSED);
  EXPECT_EQ(err[0], '\0');
  EXPECT_EQ(err[1], 'x');
  memset(err, 'x', sizeof err);
  EXPECT_EQ(kwm_pam_authenticate("alice", "wrong", err, 0), KWM_PAM_REFUSED);
  EXPECT_EQ(err[0], 'x');
}

TEST_F(PamLoginTest, ConversationAnswersOnlyPrompts) {
  kwm_pam_credentials credentials{"u", "p", 0};
  struct pam_message hidden = {PAM_PROMPT_ECHO_OFF, "Password: "};
  struct pam_message shown = {PAM_PROMPT_ECHO_ON, "login: "};
  struct pam_message info = {PAM_TEXT_INFO, "hello"};
  struct pam_message error = {PAM_ERROR_MSG, "oops"};
  const struct pam_message* prompts[] = {&hidden, &shown};
  struct pam_response* resp = nullptr;
  ASSERT_EQ(kwm_pam_conversation(2, prompts, &resp, &credentials), PAM_SUCCESS);
  EXPECT_STREQ(resp[0].resp, "p");
  EXPECT_STREQ(resp[1].resp, "u");
  free(resp[0].resp);
  free(resp[1].resp);
  free(resp);
  for (const struct pam_message* other : {&info, &error}) {
    const struct pam_message* mixed[] = {&hidden, other};
    resp = nullptr;
    EXPECT_EQ(kwm_pam_conversation(2, mixed, &resp, &credentials), PAM_CONV_ERR);
    EXPECT_EQ(resp, nullptr);
  }
  EXPECT_EQ(kwm_pam_conversation(1, prompts, nullptr, &credentials), PAM_CONV_ERR);
  EXPECT_EQ(kwm_pam_conversation(1, nullptr, &resp, &credentials), PAM_CONV_ERR);
  EXPECT_EQ(kwm_pam_conversation(1, prompts, &resp, nullptr), PAM_CONV_ERR);
  EXPECT_EQ(kwm_pam_conversation(0, prompts, &resp, &credentials), PAM_CONV_ERR);
}

TEST_F(PamLoginTest, AuthenticateUserTracesReasonsNeverPasswords) {
  kwmtest::TraceCapture traces;
  kwmtest::SystemLogCapture events;
  for (const LoginRow& row : kLogins) {
    SCOPED_TRACE(row.what);
    std::string user = row.user, password = row.password;
    EXPECT_EQ(ServiceUtility::GetInstance()->AuthenticateUser(user, password),
              row.result == KWM_PAM_OK);
    if (row.result != KWM_PAM_OK) {
      EXPECT_TRUE(traces.Has(LogManager::kFlagGeneral,
                             std::string("AuthenticateUser: ") + row.reason));
    }
  }
  // A NUL would cut the name short: "alice\0x" must not log in as alice.
  std::string user("alice\0x", 7), password = "alice-pw-1";
  EXPECT_FALSE(ServiceUtility::GetInstance()->AuthenticateUser(user, password));

  for (const char* secret : {"alice-pw-1", "bob-pw-2", "maint-pw-3", "oper-pw-4", "expired-pw-5",
                             "info-pw-6", "visible-pw-7"}) {
    for (const auto& trace : traces.Records()) EXPECT_EQ(trace.text.find(secret), std::string::npos);
    for (const auto& event : events.Records()) EXPECT_EQ(event.text.find(secret), std::string::npos);
  }
}

// A stack that delays failures (the test module asks for 1 s after any failure, as
// pam_faildelay does; libpam varies it by up to half either way). The exported call keeps the
// delay; the undelayed one reports it; AuthenticateUser waits it out after it has let go of the
// lock, so a correct login meanwhile is not held up by it.
TEST_F(PamLoginTest, FailureDelayIsWaitedOutByTheFailedCallerAlone) {
  constexpr long kDelayMs = 1000;
  struct DelayedFailures {
    DelayedFailures() { setenv("KWMTEST_PAM_FAIL_DELAY_MS", "1000", 1); }
    ~DelayedFailures() { unsetenv("KWMTEST_PAM_FAIL_DELAY_MS"); }
  } delayed;
  char err[256];
  unsigned int delayUsec = 1;
  EXPECT_EQ(kwm_pam_authenticate_undelayed("alice", "alice-pw-1", err, sizeof err, &delayUsec),
            KWM_PAM_OK);
  EXPECT_EQ(delayUsec, 0u);
  EXPECT_LT(kwmtest::MillisOf([&] {
              EXPECT_EQ(kwm_pam_authenticate_undelayed("alice", "wrong", err, sizeof err,
                                                       &delayUsec),
                        KWM_PAM_REFUSED);
            }),
            kDelayMs / 4);
  EXPECT_GE(delayUsec, kDelayMs * 1000 / 2);
  EXPECT_LE(delayUsec, kDelayMs * 1000 * 3 / 2);
  EXPECT_GE(kwmtest::MillisOf([&] {
              EXPECT_EQ(kwm_pam_authenticate("alice", "wrong", err, sizeof err), KWM_PAM_REFUSED);
            }),
            kDelayMs / 2);

  std::atomic<bool> guessed{false};
  long guessMs = 0;
  std::thread guess([&] {
    std::string user = "bob", password = "wrong";
    guessMs = kwmtest::MillisOf(
        [&] { EXPECT_FALSE(ServiceUtility::GetInstance()->AuthenticateUser(user, password)); });
    guessed = true;
  });
  ASSERT_TRUE(kwmtest::WaitFor([&] { return files_.Log().find("auth bob") != std::string::npos; }));
  std::string user = "oper", password = "oper-pw-4";
  EXPECT_LT(kwmtest::MillisOf(
                [&] { EXPECT_TRUE(ServiceUtility::GetInstance()->AuthenticateUser(user, password)); }),
            kDelayMs / 4);
  EXPECT_FALSE(guessed.load());  // still waiting out its delay
  guess.join();
  EXPECT_GE(guessMs, kDelayMs / 2);
}

}  // namespace
