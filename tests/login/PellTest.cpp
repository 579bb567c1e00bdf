// The whole exchange with our login helper, which checks the password through PAM (the tests'
// PAM fixture), as the daemon drives it: the child record for the helper's path,
// the request, a management socket over the helper's output, the greeting and the answer.
#include <signal.h>
#include <sys/wait.h>

#include "libkwm/infra/LoginHelperExchange.h"
#include "tests/login/PellInstall.h"
#include "tests/reader/ReaderTestSupport.h"
#include "tests/support/TraceCapture.h"

namespace logintest {
namespace {

struct Outcome {
  int request = -1, handshake = -1, response = -1;
  std::string err, status, message, loginName, authInfo;
  int exitStatus = -1;
};

Outcome LogIn(const std::string& user, const std::string& password) {
  Outcome out;
  child_s* child = child_create(PellInstall::HelperPath().c_str());
  out.request = ProcessAuthRequest(user, password, child);
  if (out.request == 0) {
    mgmt_sock_s* socket = mgmt_sock_fdopen(child_take_read_pipe(child), 10, 1 << 20);
    out.handshake = ProcessAuthHandShake(socket, out.err);
    if (out.handshake == 0)
      out.response = ProcessAuthResponse(socket, out.status, out.message, out.loginName,
                                         out.authInfo);
    mgmt_sock_destroy(socket);
    int status = 0;
    if (child_wait(child, &status, 0) == 1 && WIFEXITED(status))
      out.exitStatus = WEXITSTATUS(status);
  }
  pid_t pid = child_pid(child);
  child_destroy(child);
  if (pid > 0) readertest::ExpectReaped(pid);
  return out;
}

struct Row {
  const char* what;
  std::string user, password;
  int response;
  std::string status, message, loginName;
  int exitStatus;
};

TEST(PellTest, LoginsThroughPam) {
  PellInstall pell("a<b&\"c':p<&>\"'\n");
  kwmtest::TraceCapture traces;
  const Row rows[] = {
      {"good password", "alice", "alice-pw-1", 0, "success", "Login successful", "alice", 0},
      {"PAM renames the user", "remap", "alice-pw-1", 0, "success", "Login successful", "alice",
       0},
      {"bad password", "alice", "wrong", 1, "", "Authentication failed: Authentication failure",
       "", 1},
      {"unknown user", "mallory", "alice-pw-1", 1, "", "Authentication failed: Authentication failure",
       "", 1},
      {"empty password", "alice", "", 1, "", "Authentication failed: Authentication failure", "",
       1},
      {"markup in name and password", "a<b&\"c'", "p<&>\"'", 0, "success", "Login successful",
       "a<b&\"c'", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Outcome out = LogIn(row.user, row.password);
    EXPECT_EQ(out.request, 0);
    EXPECT_EQ(out.handshake, 0);
    EXPECT_EQ(out.err, "");
    EXPECT_EQ(out.response, row.response);
    EXPECT_EQ(out.status, row.status);
    EXPECT_EQ(out.message, row.message);
    EXPECT_EQ(out.loginName, row.loginName);
    EXPECT_EQ(out.exitStatus, row.exitStatus);
  }
  for (const auto& r : traces.Records()) EXPECT_EQ(r.text.find("alice-pw-1"), std::string::npos);
}

TEST(PellTest, HelpersThatFailTheExchange) {
  PellInstall pell;
  struct Script {
    const char* what;
    std::string body;
    int handshake, response;
  } scripts[] = {
      {"cannot run", "exec /nonexistent/pell", 1, -1},
      {"exits before greeting", "exit 0", 1, -1},
      {"refuses in the greeting",
       "echo '<orvexscript><error>helper disabled</error></orvexscript>'", 1, -1},
      {"dies mid-answer",
       "echo '<orvexscript><!-- session start -->'; "
       "printf '<rpc-reply><status>success</status><login-name>ali'; kill -9 $$",
       0, 1},
  };
  for (const Script& s : scripts) {
    SCOPED_TRACE(s.what);
    pell.InstallScript(s.body);
    Outcome out = LogIn("alice", "alice-pw-1");
    EXPECT_EQ(out.request, 0);
    EXPECT_EQ(out.handshake, s.handshake);
    EXPECT_EQ(out.response, s.response);
    if (std::string(s.what) == "refuses in the greeting") {
      EXPECT_EQ(out.err, "helper disabled");
    }
  }
}

}  // namespace
}  // namespace logintest
