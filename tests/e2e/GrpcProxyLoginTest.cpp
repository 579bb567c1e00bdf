// Logins of outside gRPC clients through their call metadata ("username", "password",
// "client-id"): kwmd under pam_wrapper and nss_wrapper (the accounts of tests/support/pam, the
// login classes under its file root) in front of a C-core daemon that shows, in wire order, the
// metadata each call brought. Logins of both servers side by side (kwmd.Session on the Thrift
// port) where they share PAM: failed guesses and a login that hangs in PAM.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thrift/transport/TTransportException.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Session.h"  // kwmd.Session, generated from examples/kwmd_session.thrift
#include "tests/e2e/GrpcProxyFixture.h"
#include "tests/support/PamLogin.h"
#include "tests/support/TestServiceProcess.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using kwmtest::MillisOf;

const char kSettings[] = "system services extension-service ";
// How a gRPC call that found no connection fails.
const char kNoConnection[] = "failed to connect to all addresses";

// A Thrift connection to kwmd.Session.
struct ThriftSession {
  explicit ThriftSession(int port) : conn(port, "kwmd.Session"), session(conn.multiplexed) {}

  // The reply's message ("Login successful", "Login failed"), or the transport's error.
  std::string Login(const std::string& user, const std::string& password) {
    kwmd_thrift::LoginRequest request;
    request.__set_user(user);
    request.__set_password(password);
    kwmd_thrift::LoginReply reply;
    try {
      session.Login(reply, request);
    } catch (const apache::thrift::transport::TTransportException& e) {
      return std::string("transport: ") + e.what();
    }
    return reply.message;
  }

  KwmdConnection conn;
  kwmd_thrift::SessionClient session;
};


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
  // kwmd requiring logins in front of `daemon_`, logging in through the PAM stack `stack`, with
  // `extraConfig` and the general trace flag; with `skipLoginCheck` the test service's package
  // is a registered one that skips the check.
  void StartKwmd(bool skipLoginCheck = false,
                 kwmtest::PamStack stack = kwmtest::PamStack::kFixture,
                 const std::string& extraConfig = "") {
    ASSERT_TRUE(daemon_.ok());
    kwmd_.kwmd().SetEnvironment(kwmtest::PamChildEnvironment(pam_, stack));
    kwmtest::InstallLoginClasses(kwmd_.kwmd().root());
    ProxyKwmd::Options options = ProxyKwmd::For(daemon_.target());
    options.requireLogins = true;
    options.registeredPackage = skipLoginCheck ? "kwmtest;;true\n" : "";
    options.extraConfig = std::string(kSettings) + "traceoptions flag general\n" + extraConfig;
    ASSERT_TRUE(kwmd_.Start(options)) << kwmd_.kwmd().output();
  }
  void TearDown() override {
    ReleaseHeldLogin();
    if (kwmd_.kwmd().running()) {
      EXPECT_EQ(kwmd_.kwmd().Stop(), 0) << kwmd_.kwmd().output();
    }
  }

  // A login through gRPC metadata on a connection of its own: "ok", or the refusal's details.
  std::string GrpcLogin(const std::string& user, const std::string& password) {
    CoreCallResult result = CoreCall(kwmd_.target(), kwmtest::TestServiceProcess::MethodPath("Echo"),
                                     "", {{"username", user}, {"password", password}});
    if (!result.completed) return "not completed";
    return result.status == GRPC_STATUS_OK ? "ok" : result.details;
  }

  // Waits until the test module holds the login of "held" (see pam_kwmtest.c).
  bool LoginIsHeld() {
    held_ = kwmtest::WaitFor([&] { return pam_.Log().find("auth held") != std::string::npos; });
    return held_;
  }
  // Lets the held login go on: the module's open of the FIFO returns, closing it ends its read.
  void ReleaseHeldLogin() {
    if (!held_) return;
    held_ = false;
    int fd = open(pam_.hold.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    close(fd);
  }

  kwmtest::CoreTestServer daemon_;
  kwmtest::TempDir pamDir_;
  kwmtest::PamFiles pam_{pamDir_};
  ProxyKwmd kwmd_;
  bool held_ = false;  // the module holds a login the test has not released yet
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

// Clients guessing a password while PAM delays every failure (pam_faildelay, 2 s): each guess
// waits out its own delay, and a correct login meanwhile, through either server, waits for none
// of them.
TEST_F(ProxyLoginTest, FailedGuessesDelayOnlyTheGuessers) {
  StartKwmd(false, kwmtest::PamStack::kFailDelay);
  constexpr int kGuessers = 8;  // half on each server
  std::atomic<bool> stop{false};
  std::atomic<int> failed{0};
  std::mutex lock;
  std::vector<long> guessMs;  // guarded by lock
  std::vector<std::thread> guessers;
  for (int i = 0; i < kGuessers; ++i) {
    guessers.emplace_back([&, i] {
      std::unique_ptr<ThriftSession> thrift;
      if (i % 2 == 0) thrift = std::make_unique<ThriftSession>(kwmd_.kwmd().port());
      while (!stop) {
        std::string outcome;
        const long ms = MillisOf([&] {
          outcome = thrift ? thrift->Login("alice", "guess") : GrpcLogin("alice", "guess");
        });
        // Now and then, on a loaded machine, the test's own gRPC client gives up a new
        // connection before it has sent anything (its FIN a few ms after the handshake; kwmd
        // sees only the end): that guess never reached kwmd and is made again. A kwmd that
        // refused connections would leave the wait for the first refusals below unmet.
        if (!thrift && outcome.rfind(kNoConnection, 0) == 0) continue;
        EXPECT_EQ(outcome, "Login failed");
        std::lock_guard<std::mutex> hold(lock);
        guessMs.push_back(ms);
        ++failed;
      }
    });
  }
  // Every guesser has been refused once: they keep PAM busy from here on.
  const bool guessing = kwmtest::WaitFor([&] { return failed >= kGuessers; }, 20000);

  std::vector<long> bystanderMs;
  if (guessing) {
    for (int round = 0; round < 3; ++round) {
      ThriftSession thrift(kwmd_.kwmd().port());
      bystanderMs.push_back(MillisOf(
          [&] { EXPECT_EQ(thrift.Login("maint", "maint-pw-3"), "Login successful"); }));
      bystanderMs.push_back(MillisOf([&] { EXPECT_EQ(GrpcLogin("maint", "maint-pw-3"), "ok"); }));
    }
  }
  stop = true;
  for (std::thread& guesser : guessers) guesser.join();
  ASSERT_TRUE(guessing) << failed << " guesses refused";

  // libpam picks each delay within half of the 2 s either way.
  for (long ms : guessMs) EXPECT_GE(ms, kwmtest::kPamFailDelayMs / 2);
  for (long ms : bystanderMs) EXPECT_LT(ms, kwmtest::kPamFailDelayMs / 4);
  std::cout << "correct logins among " << kGuessers << " guessers: at most "
            << *std::max_element(bystanderMs.begin(), bystanderMs.end()) << " ms; "
            << guessMs.size() << " guesses of " << *std::min_element(guessMs.begin(), guessMs.end())
            << " to " << *std::max_element(guessMs.begin(), guessMs.end()) << " ms\n";
}

// A login that hangs in PAM holds PAM's turn: later logins, through either server, are refused
// once the lock wait (1 s here) has passed, instead of hanging with it; once the module lets go
// they are served again.
TEST_F(ProxyLoginTest, ALoginThatHangsInPamRefusesOthersAfterTheLockWait) {
  StartKwmd(false, kwmtest::PamStack::kFixture, std::string(kSettings) + "login = lock-wait=1\n");
  std::string heldOutcome;
  std::thread held([&] {
    ThriftSession session(kwmd_.kwmd().port());
    heldOutcome = session.Login("held", "held-pw-8");
  });
  if (!LoginIsHeld()) {
    held.join();  // its read gives up after 10 s
    FAIL() << "the test module never held the login: " << heldOutcome;
  }

  ThriftSession thrift(kwmd_.kwmd().port());
  std::string thriftOutcome, grpcOutcome;
  const long thriftMs = MillisOf([&] { thriftOutcome = thrift.Login("alice", "alice-pw-1"); });
  const long grpcMs = MillisOf([&] { grpcOutcome = GrpcLogin("alice", "alice-pw-1"); });
  EXPECT_EQ(thriftOutcome, "Login failed");
  EXPECT_EQ(grpcOutcome, "Login failed");
  for (long ms : {thriftMs, grpcMs}) {
    EXPECT_GE(ms, 950);
    EXPECT_LT(ms, 3000);
  }
  const std::string traces = kwmd_.kwmd().Traces();
  EXPECT_THAT(traces, HasSubstr("AuthenticateUser: Auth mutex lock timed out after 1 s"));

  ReleaseHeldLogin();
  held.join();
  EXPECT_EQ(heldOutcome, "Login successful");
  EXPECT_EQ(thrift.Login("alice", "alice-pw-1"), "Login successful");
  EXPECT_EQ(GrpcLogin("alice", "alice-pw-1"), "ok");
  std::cout << "logins behind a hung one refused after " << thriftMs << " ms (Thrift), "
            << grpcMs << " ms (gRPC)\n";
}

// A call of the test service on `stub`'s connection with `metadata`.
grpc::Status EchoWith(kwmtest::TestService::Stub& stub,
                      const std::vector<std::pair<std::string, std::string>>& metadata) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  for (const auto& entry : metadata) context.AddMetadata(entry.first, entry.second);
  kwmtest::Blob request, reply;
  return stub.Echo(&context, request, &reply);
}

const std::vector<std::pair<std::string, std::string>> kAliceLogin = {
    {"username", "alice"}, {"password", "alice-pw-1"}};

// With login-timeout=1: a connection whose calls were all refused for want of a login, and one
// that sent nothing or only half its preface, are closed after about a second (traced); a
// logged-in connection stays and is served after that second.
TEST_F(ProxyLoginTest, ConnectionsThatDoNotLogInAreClosedAtTheLoginTimeout) {
  StartKwmd(false, kwmtest::PamStack::kFixture,
            std::string(kSettings) + "request-response grpc = login-timeout=1\n");
  auto refused = kwmd_.NewStub();
  auto loggedIn = kwmd_.NewStub();
  const auto started = std::chrono::steady_clock::now();
  // Each refused call's record goes before the next call comes, so that each registers anew.
  const auto recordsDeleted = [&](int count) {
    return kwmtest::WaitFor(
        [&] { return CountOf(kwmd_.kwmd().Traces(), "deleted from client map") == count; });
  };
  EXPECT_EQ(EchoWith(*refused, {}).error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_TRUE(recordsDeleted(1));
  EXPECT_EQ(EchoWith(*refused, {{"username", "alice"}, {"password", "wrong"}}).error_code(),
            grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_TRUE(recordsDeleted(2));
  EXPECT_TRUE(EchoWith(*loggedIn, kAliceLogin).ok());
  const int bare = LoopbackConnection(kwmd_.grpcPort());
  const int halfPreface = LoopbackConnection(kwmd_.grpcPort(), "PRI * HTTP/2.0\r\n");
  ASSERT_GE(bare, 0);
  ASSERT_GE(halfPreface, 0);
  EXPECT_TRUE(kwmtest::WaitFor([&] { return SocketEndedByPeer(bare) && SocketEndedByPeer(halfPreface); },
                               5000));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
  EXPECT_TRUE(kwmtest::WaitFor([&] {
    const std::string traces = kwmd_.kwmd().Traces();
    return traces.find("closed: not logged in within the login timeout") != std::string::npos &&
           traces.find("closed: no HTTP/2 preface within the login timeout") != std::string::npos;
  })) << kwmd_.kwmd().Traces();
  // The refused client kept no record: a refused call registers it and unregisters it again.
  const std::string traces = kwmd_.kwmd().Traces();
  EXPECT_EQ(CountOf(traces, "deleted from client map"), 2);
  // The logged-in connection is still the one it was: its session needs no second login.
  EXPECT_TRUE(EchoWith(*loggedIn, {}).ok());
  EXPECT_EQ(CountOf(kwmd_.kwmd().Traces(), "created successfully"), 3);
  close(bare);
  close(halfPreface);
}

// Clients that never log in lock nobody out: with 4 sessions, 6 connections whose calls were
// refused for want of a login hold no session (the next client logs in at once), and 8 bare
// connections (all that 4 sessions allow open) go at the login timeout, after which a client
// is served again.
TEST_F(ProxyLoginTest, ClientsThatNeverLogInLockNobodyOut) {
  StartKwmd(false, kwmtest::PamStack::kFixture,
            std::string(kSettings) + "request-response grpc = sessions=4 login-timeout=1\n");
  std::vector<std::unique_ptr<kwmtest::TestService::Stub>> refused;
  for (int i = 0; i < 6; ++i) {
    refused.push_back(kwmd_.NewStub());
    EXPECT_EQ(EchoWith(*refused.back(), {}).error_code(), grpc::StatusCode::UNAUTHENTICATED);
  }
  auto bystander = kwmd_.NewStub();
  const long loginMs = MillisOf([&] { EXPECT_TRUE(EchoWith(*bystander, kAliceLogin).ok()); });
  EXPECT_LT(loginMs, 500);
  bystander.reset();
  refused.clear();

  std::vector<int> bare;
  for (int i = 0; i < 8; ++i) bare.push_back(LoopbackConnection(kwmd_.grpcPort()));
  ASSERT_TRUE(kwmtest::WaitFor([&] {
    return std::all_of(bare.begin(), bare.end(), [](int fd) { return SocketEndedByPeer(fd); });
  }, 5000));
  auto later = kwmd_.NewStub();
  EXPECT_TRUE(EchoWith(*later, kAliceLogin).ok());
  for (int fd : bare) close(fd);
  std::printf("login beside 6 clients refused for want of a login: %ld ms\n", loginMs);
}

}  // namespace
}  // namespace e2e
