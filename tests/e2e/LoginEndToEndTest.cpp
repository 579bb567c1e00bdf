// Logins end to end: a real kwmd under pam_wrapper and nss_wrapper (the "login" stack and the
// accounts of tests/support/pam, the login classes under kwmd's file root), Thrift-compiler
// clients of kwmd.Session, the sample API (whose WhoAmI counts the calls it saw) and the grpc++
// test service's EchoMetadata (which answers the metadata a call carried).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thrift/TApplicationException.h>
#include <thrift/protocol/TMultiplexedProtocol.h>

#include <fstream>
#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "Session.h"      // kwmd.Session, generated from examples/kwmd_session.thrift
#include "TestService.h"  // generated from tests/e2e/login_probe.thrift
#include "tests/e2e/KwmdFixture.h"
#include "tests/support/PamLogin.h"
#include "tests/support/TestServiceProcess.h"

namespace e2e {
namespace {

using apache::thrift::TApplicationException;
using apache::thrift::protocol::TMultiplexedProtocol;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

const char kUnauthenticated[] =
    "TMultiplexedProcessor: RPC Execution for method WhoAmI failed with status: "
    "GRPC_STATUS_UNAUTHENTICATED Details: Client is not authenticated";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// One connection to kwmd with clients of the sample API, kwmd.Session and the test service.
struct Client {
  explicit Client(int port)
      : conn(port),
        session(std::make_shared<TMultiplexedProtocol>(conn.protocol, "kwmd.Session")),
        probe(std::make_shared<TMultiplexedProtocol>(conn.protocol, "kwmtest.TestService")) {}

  kwmd_thrift::LoginReply Login(const std::string& user, const std::string& password,
                                const std::string& clientId = "") {
    kwmd_thrift::LoginRequest request;
    request.__set_user(user);
    request.__set_password(password);
    if (!clientId.empty()) request.__set_client_id(clientId);
    kwmd_thrift::LoginReply reply;
    session.Login(reply, request);
    return reply;
  }
  // WhoAmI's reply, or the text of the exception it got.
  std::string WhoAmI(sample_thrift::Caller* caller = nullptr) {
    try {
      sample_thrift::Caller reply;
      conn.client.WhoAmI(reply, sample_thrift::Empty());
      if (caller != nullptr) *caller = reply;
      return "ok";
    } catch (const TApplicationException& e) {
      return e.what();
    }
  }
  // The metadata the test service received, or {"exception": text}.
  std::map<std::string, std::string> Metadata() {
    std::map<std::string, std::string> received;
    try {
      login_probe::MetadataReply reply;
      probe.EchoMetadata(reply, login_probe::Blob());
      for (const auto& entry : reply.entries) received[entry.key] = entry.value;
    } catch (const TApplicationException& e) {
      received["exception"] = e.what();
    }
    return received;
  }

  SampleConnection conn;
  kwmd_thrift::SessionClient session;
  login_probe::TestServiceClient probe;
};

class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A service of its own per test: its WhoAmI counts the calls it saw.
    ASSERT_TRUE(sample_.Start({SampleServicedPath(), "--listen", "127.0.0.1:0"}))
        << sample_.output();
    ASSERT_TRUE(metadataService_.ok());
    kwmd_.SetEnvironment(kwmtest::PamChildEnvironment(pam_));
    kwmtest::InstallLoginClasses(kwmd_.root());
  }
  void TearDown() override {
    if (kwmd_.running()) {
      EXPECT_EQ(kwmd_.Stop(), 0) << kwmd_.output();
    }
  }

  // Starts kwmd with the test service's package under `movi` ("usr" fixed, "opt" registered).
  void StartKwmd(bool skipAuthentication, const std::string& movi = "usr",
                 const std::string& mapLine = "", const std::string& thriftAttributes = "") {
    kwmd_.root().WriteFile(movi + "/lib/movi/kwmtest.json", ReadAll(KWMTEST_DESCRIPTOR_PATH));
    if (!mapLine.empty()) kwmd_.root().WriteFile("opt/lib/movi/reg_package_map", mapLine);
    std::string config = Kwmd::ConfigText("127.0.0.1:" + std::to_string(sample_.port()));
    if (!skipAuthentication) config = Kwmd::RequireLogins(config);
    config +=
        "system services extension-service service-daemon kwm-test-service = address=" +
        metadataService_.target() + "\n";
    if (!thriftAttributes.empty()) {
      config += "system services extension-service request-response thrift =" +
                thriftAttributes + "\n";
    }
    ASSERT_TRUE(kwmd_.Start(config)) << kwmd_.output();
  }

  DaemonProcess sample_;
  kwmtest::TestServiceProcess metadataService_;
  kwmtest::TempDir pamDir_;
  kwmtest::PamFiles pam_{pamDir_};
  Kwmd kwmd_;
};

TEST_F(LoginTest, CallsNeedALoginOfAPermittedUser) {
  StartKwmd(false);
  EXPECT_THAT(kwmd_.output(), Not(HasSubstr("skip-authentication")));
  Client alice(kwmd_.port());
  EXPECT_EQ(alice.WhoAmI(), kUnauthenticated);
  EXPECT_EQ(alice.Metadata()["exception"],
            "TMultiplexedProcessor: RPC Execution for method EchoMetadata failed with status: "
            "GRPC_STATUS_UNAUTHENTICATED Details: Client is not authenticated");

  // Refused logins change nothing: a wrong password, a NUL, a user without permission.
  struct Row {
    const char* what;
    std::string user, password;
  };
  for (const Row& row : {Row{"wrong password", "alice", "oper-pw-4"},
                         Row{"NUL in the password", "alice", std::string("alice-pw-1\0x", 12)},
                         Row{"NUL in the user", std::string("alice\0", 6), "alice-pw-1"},
                         Row{"user without permission", "oper", "oper-pw-4"},
                         Row{"unknown user", "mallory", "alice-pw-1"}}) {
    SCOPED_TRACE(row.what);
    kwmd_thrift::LoginReply reply = alice.Login(row.user, row.password, "app-alice");
    EXPECT_FALSE(reply.success);
    EXPECT_EQ(reply.message, "Login failed");
    EXPECT_EQ(alice.WhoAmI(), kUnauthenticated);
  }

  // A client id that gRPC metadata cannot carry.
  EXPECT_FALSE(alice.Login("alice", "alice-pw-1", "app\nalice").success);
  EXPECT_EQ(alice.WhoAmI(), kUnauthenticated);

  kwmd_thrift::LoginReply reply = alice.Login("alice", "alice-pw-1", "app-alice");
  EXPECT_TRUE(reply.success);
  EXPECT_EQ(reply.message, "Login successful");
  sample_thrift::Caller caller;
  ASSERT_EQ(alice.WhoAmI(&caller), "ok");
  EXPECT_EQ(caller.user, "alice");
  EXPECT_EQ(caller.client_id, "app-alice");
  EXPECT_EQ(caller.calls_before, "");  // 0, not sent: no refused call reached the service
  std::map<std::string, std::string> metadata = alice.Metadata();
  EXPECT_EQ(metadata["user"], "alice");
  EXPECT_EQ(metadata["client-id"], "app-alice");

  // Another connection stays logged out.
  Client other(kwmd_.port());
  EXPECT_EQ(other.WhoAmI(), kUnauthenticated);

  // A later failed login logs the connection out again.
  EXPECT_FALSE(alice.Login("alice", "wrong").success);
  EXPECT_EQ(alice.WhoAmI(), kUnauthenticated);

  const std::string traces = kwmd_.Traces();
  EXPECT_THAT(traces, HasSubstr("Login: login of oper refused"));
  EXPECT_THAT(traces, HasSubstr("Login: alice logged in"));
  for (const char* secret : {"alice-pw-1", "oper-pw-4"}) EXPECT_THAT(traces, Not(HasSubstr(secret)));
}

TEST_F(LoginTest, PackageThatSkipsTheCheckIsServedWithoutALogin) {
  StartKwmd(false, "opt", "kwmtest;;true\n");
  Client client(kwmd_.port());
  std::map<std::string, std::string> metadata = client.Metadata();
  EXPECT_EQ(metadata.count("exception"), 0u) << metadata["exception"];
  EXPECT_EQ(metadata.count("user"), 0u);
  EXPECT_THAT(metadata["client-id"], EndsWith(":" + std::to_string(client.conn.LocalPort())));
  // The fixed package still needs one.
  EXPECT_EQ(client.WhoAmI(), kUnauthenticated);
}

TEST_F(LoginTest, SkipAuthenticationServesEveryPackageWithoutUser) {
  StartKwmd(true);
  EXPECT_THAT(kwmd_.output(), HasSubstr("skip-authentication is set"));
  Client client(kwmd_.port());
  sample_thrift::Caller caller;
  ASSERT_EQ(client.WhoAmI(&caller), "ok");
  EXPECT_EQ(caller.user, "");
  std::map<std::string, std::string> metadata = client.Metadata();
  EXPECT_EQ(metadata.count("exception"), 0u);
  EXPECT_EQ(metadata.count("user"), 0u);
}

// With login-timeout=1 a connection that sends nothing, and one whose calls are refused for
// want of a login, are closed after about a second and their pool threads freed, traced; a
// logged-in connection stays. With 3 sessions the three of them hold every pool thread, so the
// next client is served on a freed one. Without logins required, only the silent connection
// goes.
TEST_F(LoginTest, ConnectionsThatDoNotLogInAreClosedAtTheLoginTimeout) {
  for (bool skipAuthentication : {false, true}) {
    SCOPED_TRACE(skipAuthentication ? "skip-authentication" : "logins required");
    StartKwmd(skipAuthentication, "usr", "", " sessions=3 login-timeout=1");
    Client silent(kwmd_.port());
    Client refused(kwmd_.port());
    Client alice(kwmd_.port());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(refused.WhoAmI(), skipAuthentication ? "ok" : kUnauthenticated);
    EXPECT_TRUE(alice.Login("alice", "alice-pw-1").success);
    EXPECT_TRUE(kwmtest::WaitFor([&] { return silent.conn.EndedByPeer(); }, 5000));
    if (!skipAuthentication) {
      EXPECT_TRUE(kwmtest::WaitFor([&] { return refused.conn.EndedByPeer(); }, 5000));
    }
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
    EXPECT_FALSE(alice.conn.EndedByPeer());
    EXPECT_EQ(alice.WhoAmI(), "ok");
    // The pool threads the closed connections held serve the next clients.
    Client next(kwmd_.port());
    EXPECT_TRUE(next.Login("alice", "alice-pw-1").success);
    const std::string traces = kwmd_.Traces();
    EXPECT_THAT(traces, HasSubstr("no message within login-timeout=1000 ms"));
    if (!skipAuthentication) {
      EXPECT_THAT(traces, HasSubstr("not logged in within login-timeout=1000 ms"));
    } else {
      EXPECT_FALSE(refused.conn.EndedByPeer());
    }
    EXPECT_EQ(kwmd_.Stop(), 0) << kwmd_.output();
  }
}

}  // namespace
}  // namespace e2e
