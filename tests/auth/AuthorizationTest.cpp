// Authorization by the "perm" capability of the account's login class (nss_wrapper accounts,
// the login classes under the file root), and the client manager's login record and
// authorization check on top of it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "libkwm/infra/ClientManager.h"
#include "libkwm/infra/GrpcCall.h"
#include "libkwm/infra/GrpcClientManager.h"
#include "libkwm/infra/KwmPam.h"
#include "libkwm/infra/LogManager.h"
#include "libkwm/infra/ServiceUtility.h"
#include "platform/LoginClass.h"
#include "tests/session/SessionTestSupport.h"
#include "tests/support/PamLogin.h"
#include "tests/support/TempDir.h"
#include "tests/support/ThreadState.h"
#include "tests/support/TraceCapture.h"

KWMTEST_RUN_UNDER_PAM();

namespace {

using kwmtest::MemoryConnection;

class AuthorizationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kwmtest::PamWrapped()) GTEST_SKIP() << "needs pam_wrapper and nss_wrapper";
    kwmtest::InstallLoginClasses(root_);
    files_.UseInThisProcess();
    ServiceUtility::GetInstance();  // made before any thread asks, as the daemon does
  }

  // Lets the login the test module holds go on: opening the FIFO ends the module's open,
  // closing it gives the module's read its end.
  void ReleaseHeldLogin() {
    int fd = open(files_.hold.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    close(fd);
  }

  kwmtest::TempDir root_{true};
  kwmtest::PamFiles files_{root_};
};

TEST_F(AuthorizationTest, OnlyAllAndMaintenancePass) {
  struct Row {
    const char* what;
    const char* user;
    bool permitted;
  };
  const std::vector<Row> kRows = {
      {"perm all", "alice", true},
      {"perm maintenance", "maint", true},
      {"perm All (case matters)", "caps", false},
      {"perm operator", "oper", false},
      {"class without perm", "noperm", false},
      {"account without class", "bob", false},
      {"class not defined", "undefined", false},
      {"no account", "ghost", false},
  };
  kwmtest::TraceCapture traces;
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(kwm_pam_check_permission(row.user), row.permitted ? 0 : 1);
    traces.Clear();
    std::string user = row.user;
    EXPECT_EQ(ServiceUtility::GetInstance()->AuthorizeUser(user), row.permitted);
    EXPECT_EQ(traces.Has(LogManager::kFlagGeneral, "AuthorizeUser: Authorization failed!"),
              !row.permitted);
  }
  EXPECT_EQ(kwm_pam_check_permission(nullptr), 1);
}

TEST_F(AuthorizationTest, LookupsNeverOverlap) {
  platform::ResetLoginClassOverlap();
  std::vector<std::thread> threads;
  std::atomic<int> permitted{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        std::string user = (i + t) % 2 == 0 ? "alice" : "oper";
        if (ServiceUtility::GetInstance()->AuthorizeUser(user)) ++permitted;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(permitted.load(), 100);
  EXPECT_EQ(platform::LoginClassPeakOverlap(), 1);
}

TEST_F(AuthorizationTest, SessionAuthorizedNeedsAnAuthenticatedPermittedUser) {
  MemoryConnection conn;
  conn.Open();
  conn.Run([] {
    ClientManager* clients = ClientManager::GetInstance();
    std::string alice = "alice";
    clients->UpdateSessionAuthentication(alice, true, "app-1");
    EXPECT_TRUE(clients->SessionAuthorized());
    MetadataMap metadata;
    EXPECT_EQ(clients->AddUserToMetadata(&metadata), 0);
    EXPECT_EQ(metadata, (MetadataMap{{"user", "alice"}}));
    EXPECT_STREQ(clients->GetClientId(), "app-1");

    // A failed login claims nobody: no user, no metadata, no authorization.
    kwmtest::TraceCapture traces;
    clients->UpdateSessionAuthentication(alice, false, "");
    EXPECT_TRUE(clients->GetContext(nullptr, true)->user.empty());
    EXPECT_FALSE(clients->SessionAuthenticated());
    EXPECT_FALSE(clients->SessionAuthorized());
    metadata.clear();
    EXPECT_EQ(clients->AddUserToMetadata(&metadata), 1);
    EXPECT_TRUE(metadata.empty());
    EXPECT_TRUE(traces.Has(LogManager::kFlagThrift, "AddUserToMetadata: user name is NULL"));
    EXPECT_TRUE(traces.Has(LogManager::kFlagThrift,
                           "UpdateSessionAuthentication:User authentication failed "));
    // Not even asked: the login-class check was never reached.
    EXPECT_FALSE(traces.Has(LogManager::kFlagGeneral, "AuthorizeUser: Authorization failed!"));

    std::string oper = "oper";
    clients->UpdateSessionAuthentication(oper, true, "app-2");
    EXPECT_FALSE(clients->SessionAuthorized());
  });
  conn.End();
  EXPECT_FALSE(ClientManager::GetInstance()->SessionAuthorized());  // no context here
}

TEST_F(AuthorizationTest, AuthorizationBehindAHeldLoginStallsNoOtherConnection) {
  MemoryConnection holder, waiter, other;
  holder.Open();
  waiter.Open();
  other.Open();
  ClientManager* clients = ClientManager::GetInstance();

  // A login that PAM holds, inside the authorization lock.
  std::atomic<bool> heldDone{false};
  std::thread login([&] {
    holder.Run([&] {
      std::string user = "held", password = "held-pw-8";
      EXPECT_TRUE(ServiceUtility::GetInstance()->AuthenticateUser(user, password));
    });
    heldDone = true;
  });
  ASSERT_TRUE(kwmtest::WaitFor([&] { return files_.Log().find("auth held") != std::string::npos; }));

  // A logged-in session asks for authorization and waits for that lock.
  std::atomic<pid_t> waiterTid{0};
  std::atomic<bool> authorized{false}, waiterDone{false};
  std::thread ask([&] {
    waiter.Run([&] {
      std::string alice = "alice";
      clients->UpdateSessionAuthentication(alice, true, "waiter");
      waiterTid = kwmtest::CurrentThreadId();
      authorized = clients->SessionAuthorized();
    });
    waiterDone = true;
  });
  ASSERT_TRUE(kwmtest::WaitFor([&] { return waiterTid != 0 && kwmtest::Sleeping(waiterTid); }));

  // Meanwhile other connections are served: accessors, and a session that is not logged in
  // is answered without waiting for the lock.
  std::atomic<bool> otherDone{false};
  std::thread serve([&] {
    other.Run([&] {
      EXPECT_EQ(clients->GetPeerStr(), "Unknown");
      EXPECT_NE(clients->GetClientId(), nullptr);
      EXPECT_FALSE(clients->SessionAuthorized());
    });
    otherDone = true;
  });
  EXPECT_TRUE(kwmtest::WaitFor([&] { return otherDone.load(); }, 5000));
  EXPECT_FALSE(waiterDone.load());
  EXPECT_FALSE(heldDone.load());

  ReleaseHeldLogin();
  login.join();
  ask.join();
  serve.join();
  EXPECT_TRUE(authorized.load());
}

// Behind a login that hangs in PAM, authentication and authorization give up once the lock
// wait has passed, refused and traced; after the module lets go both are served again.
TEST_F(AuthorizationTest, AuthLockWaitRunsOutBehindAHungLogin) {
  ServiceUtility* utility = ServiceUtility::GetInstance();
  utility->SetAuthLockWait(0);  // taken as the least wait, 1 s
  EXPECT_EQ(utility->GetAuthLockWait(), 1);
  kwmtest::TraceCapture traces;
  std::thread login([&] {
    std::string user = "held", password = "held-pw-8";
    EXPECT_TRUE(utility->AuthenticateUser(user, password));
  });
  ASSERT_TRUE(kwmtest::WaitFor([&] { return files_.Log().find("auth held") != std::string::npos; }));

  std::string alice = "alice", password = "alice-pw-1";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(utility->AuthorizeUser(alice));
  EXPECT_FALSE(utility->AuthenticateUser(alice, password));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1950));
  EXPECT_TRUE(traces.Has(LogManager::kFlagGeneral,
                         "AuthorizeUser: Auth mutex lock timed out after 1 s"));
  EXPECT_TRUE(traces.Has(LogManager::kFlagGeneral, "AuthorizeUser: Authorization failed!"));
  EXPECT_TRUE(traces.Has(LogManager::kFlagGeneral,
                         "AuthenticateUser: Auth mutex lock timed out after 1 s"));

  ReleaseHeldLogin();
  login.join();
  EXPECT_TRUE(utility->AuthorizeUser(alice));
  EXPECT_TRUE(utility->AuthenticateUser(alice, password));
  utility->SetAuthLockWait(ServiceUtility::kDefaultAuthLockWaitSeconds);
}

// An outside gRPC client's session checks the login class of its local name.
TEST_F(AuthorizationTest, GrpcClientSessionIsAuthorizedByItsLocalName) {
  GrpcClientManager session("ipv4", "10.0.0.1", "1", -1);
  EXPECT_FALSE(session.IsClientAuthorized());  // no local name yet
  session.SetLocalName("alice");
  EXPECT_TRUE(session.IsClientAuthorized());
  session.SetLocalName("bob");
  EXPECT_FALSE(session.IsClientAuthorized());
}

}  // namespace
