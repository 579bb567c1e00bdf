// Logins of outside gRPC clients through their call metadata ("username", "password",
// "client-id"): kwmd under pam_wrapper and nss_wrapper (the accounts of tests/support/pam, the
// login classes under its file root) in front of a C-core daemon that shows, in wire order, the
// metadata each call brought.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/GrpcProxyFixture.h"
#include "tests/support/PamLogin.h"
#include "tests/support/TestServiceProcess.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// What the daemon received of a call, without gRPC's own "user-agent".
kwmtest::CoreMetadata Sent(const kwmtest::CoreReceivedCall& call) {
  kwmtest::CoreMetadata sent;
  for (const auto& entry : call.metadata) {
    if (entry.first != "user-agent") sent.push_back(entry);
  }
  return sent;
}

class ProxyLoginTest : public ::testing::Test {
 protected:
  // kwmd requiring logins in front of `daemon_`; with `skipLoginCheck` the test service's
  // package is a registered one that skips the check.
  void StartKwmd(bool skipLoginCheck = false) {
    ASSERT_TRUE(daemon_.ok());
    kwmd_.kwmd().SetEnvironment(kwmtest::PamChildEnvironment(pam_));
    kwmtest::InstallLoginClasses(kwmd_.kwmd().root());
    ProxyKwmd::Options options = ProxyKwmd::For(daemon_.target());
    options.requireLogins = true;
    options.registeredPackage = skipLoginCheck ? "kwmtest;;true\n" : "";
    ASSERT_TRUE(kwmd_.Start(options)) << kwmd_.kwmd().output();
  }
  void TearDown() override {
    if (kwmd_.kwmd().running()) {
      EXPECT_EQ(kwmd_.kwmd().Stop(), 0) << kwmd_.kwmd().output();
    }
  }

  kwmtest::CoreTestServer daemon_;
  kwmtest::TempDir pamDir_;
  kwmtest::PamFiles pam_{pamDir_};
  ProxyKwmd kwmd_;
};

TEST_F(ProxyLoginTest, LoginOutcomes) {
  StartKwmd();
  struct Row {
    const char* what;
    kwmtest::CoreMetadata metadata;
    grpc_status_code status;
    const char* details;
  };
  const Row rows[] = {
      {"no login", {}, GRPC_STATUS_UNAUTHENTICATED, "Client is not authenticated"},
      {"a user alone", {{"user", "alice"}}, GRPC_STATUS_UNAUTHENTICATED,
       "Client is not authenticated"},
      {"wrong password", {{"username", "alice"}, {"password", "oper-pw-4"}},
       GRPC_STATUS_UNAUTHENTICATED, "Login failed"},
      {"no password", {{"username", "alice"}}, GRPC_STATUS_UNAUTHENTICATED, "Login failed"},
      {"unknown user", {{"username", "mallory"}, {"password", "alice-pw-1"}},
       GRPC_STATUS_UNAUTHENTICATED, "Login failed"},
      {"user without permission", {{"username", "oper"}, {"password", "oper-pw-4"}},
       GRPC_STATUS_UNAUTHENTICATED, "Login failed"},
      {"permitted user", {{"username", "alice"}, {"password", "alice-pw-1"}}, GRPC_STATUS_OK, ""},
      {"permitted user with a client id",
       {{"username", "maint"}, {"password", "maint-pw-3"}, {"client-id", "app-7"}},
       GRPC_STATUS_OK, ""},
  };
  size_t served = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Each call on a connection of its own: a session of its own.
    CoreCallResult result =
        CoreCall(kwmd_.target(), kwmtest::TestServiceProcess::MethodPath("Echo"), "", row.metadata);
    ASSERT_TRUE(result.completed);
    EXPECT_EQ(result.status, row.status);
    EXPECT_EQ(result.details, row.details);
    if (row.status == GRPC_STATUS_OK) ++served;
    // A refused call reaches no daemon.
    EXPECT_EQ(daemon_.Calls().size(), served);
  }
  ASSERT_EQ(daemon_.Calls().size(), 2u);
  kwmtest::CoreMetadata alice = Sent(daemon_.Calls()[0]);
  ASSERT_EQ(alice.size(), 2u);
  EXPECT_EQ(alice[0].first, "client-id");
  EXPECT_THAT(alice[0].second, StartsWith("ipv4:127.0.0.1:"));
  EXPECT_EQ(alice[1], std::make_pair(std::string("user"), std::string("alice")));
  EXPECT_EQ(Sent(daemon_.Calls()[1]),
            (kwmtest::CoreMetadata{{"client-id", "app-7"}, {"user", "maint"}}));

  const std::string traces = kwmd_.kwmd().Traces();
  EXPECT_THAT(traces, HasSubstr("alice logged in"));
  EXPECT_THAT(traces, HasSubstr("login of oper refused: the login class does not permit it"));
  for (const char* secret : {"alice-pw-1", "oper-pw-4", "maint-pw-3"}) {
    EXPECT_THAT(traces, Not(HasSubstr(secret)));
  }
}

// A logged-in connection's later calls need no credentials; the "user" the daemon sees is the
// session's, never the one the client sends.
TEST_F(ProxyLoginTest, TheSessionStaysLoggedInAndItsUserIsTheOnlyUser) {
  StartKwmd();
  auto channel = kwmd_.NewChannel();
  auto stub = kwmtest::TestService::NewStub(channel);
  for (int call = 0; call < 2; ++call) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    if (call == 0) {
      context.AddMetadata("username", "alice");
      context.AddMetadata("password", "alice-pw-1");
    }
    context.AddMetadata("user", "root");
    kwmtest::Blob request, reply;
    grpc::Status status = stub->Echo(&context, request, &reply);
    EXPECT_TRUE(status.ok()) << status.error_code() << ": " << status.error_message();
  }
  ASSERT_EQ(daemon_.Calls().size(), 2u);
  for (const kwmtest::CoreReceivedCall& call : daemon_.Calls()) {
    kwmtest::CoreMetadata sent = Sent(call);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1], std::make_pair(std::string("user"), std::string("alice")));
  }
}

// A package whose registration skips the login check is served without a login, and without
// a "user".
TEST_F(ProxyLoginTest, PackageThatSkipsTheCheckNeedsNoLogin) {
  StartKwmd(true);
  CoreCallResult result =
      CoreCall(kwmd_.target(), kwmtest::TestServiceProcess::MethodPath("Echo"), "", {{"user", "x"}});
  ASSERT_TRUE(result.completed);
  EXPECT_EQ(result.status, GRPC_STATUS_OK) << result.details;
  ASSERT_EQ(daemon_.Calls().size(), 1u);
  kwmtest::CoreMetadata sent = Sent(daemon_.Calls()[0]);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, "client-id");
}

}  // namespace
}  // namespace e2e
