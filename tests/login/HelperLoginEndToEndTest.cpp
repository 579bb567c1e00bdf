// Logins through the login helper end to end: a real kwmd configured for the helper, under
// pam_wrapper and nss_wrapper (the test accounts and login classes), our pell installed as
// "/usr/libexec/pell" under kwmd's file root (or a misbehaving stand-in), Thrift-compiler clients
// of kwmd.Session and of the sample API, whose WhoAmI answers the user a call carried.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thrift/TApplicationException.h>
#include <thrift/protocol/TMultiplexedProtocol.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Session.h"  // kwmd.Session, generated from examples/kwmd_session.thrift
#include "tests/e2e/KwmdFixture.h"
#include "tests/login/ProcessEnded.h"
#include "tests/support/PamLogin.h"

namespace logintest {
namespace {

using apache::thrift::TApplicationException;
using apache::thrift::protocol::TMultiplexedProtocol;
using ::testing::HasSubstr;
using ::testing::Not;

const char kUnauthenticated[] =
    "TMultiplexedProcessor: RPC Execution for method WhoAmI failed with status: "
    "GRPC_STATUS_UNAUTHENTICATED Details: Client is not authenticated";
const char kGreeting[] =
    "echo '<?xml version=\"1.0\"?><orvexscript version=\"1.0\"><!-- session start -->'; ";

struct Client {
  explicit Client(int port)
      : conn(port),
        session(std::make_shared<TMultiplexedProtocol>(conn.protocol, "kwmd.Session")) {}

  bool Login(const std::string& user, const std::string& password) {
    kwmd_thrift::LoginRequest request;
    request.__set_user(user);
    request.__set_password(password);
    kwmd_thrift::LoginReply reply;
    session.Login(reply, request);
    message = reply.message;
    return reply.success;
  }
  // The user WhoAmI's call carried, or the text of the exception it got.
  std::string WhoAmI() {
    try {
      sample_thrift::Caller caller;
      conn.client.WhoAmI(caller, sample_thrift::Empty());
      return "user " + caller.user;
    } catch (const TApplicationException& e) {
      return e.what();
    }
  }

  e2e::SampleConnection conn;
  kwmd_thrift::SessionClient session;
  std::string message;  // of the last login's reply
};

// The children of `pid` that have not been reaped (zombies included).
std::vector<std::string> ChildrenOf(pid_t pid) {
  std::vector<std::string> children;
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (!dir) return children;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream in(tasks + "/" + entry->d_name + "/children");
    std::string child;
    while (in >> child) children.push_back(child);
  }
  closedir(dir);
  return children;
}

// Installs `body` as the helper kwmd runs: a shell script under its file root (kwmd's
// environment reaches it).
void InstallHelper(const kwmtest::TempDir& root, const std::string& body) {
  root.WriteFile("usr/libexec/pell.new", "#!/bin/sh\n" + body + "\n");
  std::string path = root.path() + "/usr/libexec/pell";
  chmod((path + ".new").c_str(), 0755);
  ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
}

class HelperLoginEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sample_.Start({e2e::SampleServicedPath(), "--listen", "127.0.0.1:0"}))
        << sample_.output();
    kwmd_.SetEnvironment(kwmtest::PamChildEnvironment(pam_));
    kwmtest::InstallLoginClasses(kwmd_.root());
    UsePell();
    std::string config = e2e::Kwmd::RequireLogins(
        e2e::Kwmd::ConfigText("127.0.0.1:" + std::to_string(sample_.port())));
    config += "system services extension-service login-helper = timeout=1\n";
    ASSERT_TRUE(kwmd_.Start(config)) << kwmd_.output();
  }
  void TearDown() override {
    if (kwmd_.running()) {
      EXPECT_EQ(kwmd_.Stop(), 0) << kwmd_.output();
    }
  }

  void InstallHelper(const std::string& body) { logintest::InstallHelper(kwmd_.root(), body); }
  void UsePell() { InstallHelper("exec " + std::string(KWM_PELL_BINARY) + " \"$@\""); }

  e2e::DaemonProcess sample_;
  kwmtest::TempDir pamDir_;
  kwmtest::PamFiles pam_{pamDir_};
  e2e::Kwmd kwmd_;
};

TEST_F(HelperLoginEndToEndTest, PellChecksThePasswordThroughPam) {
  Client client(kwmd_.port());
  EXPECT_EQ(client.WhoAmI(), kUnauthenticated);
  ASSERT_TRUE(client.Login("alice", "alice-pw-1"));
  EXPECT_EQ(client.WhoAmI(), "user alice");

  // The account PAM ends up with is the session's user: "remap" is renamed to alice.
  Client remapped(kwmd_.port());
  ASSERT_TRUE(remapped.Login("remap", "alice-pw-1"));
  EXPECT_EQ(remapped.WhoAmI(), "user alice");

  // Refused: a bad password, an unknown user, an account whose login class does not permit.
  for (auto [user, password] : {std::pair<const char*, const char*>{"alice", "bob-pw-2"},
                                {"mallory", "alice-pw-1"},
                                {"oper", "oper-pw-4"}}) {
    SCOPED_TRACE(user);
    Client refused(kwmd_.port());
    EXPECT_FALSE(refused.Login(user, password));
    EXPECT_EQ(refused.WhoAmI(), kUnauthenticated);
  }
  // A refusal logs a logged-in session out.
  EXPECT_FALSE(client.Login("alice", "wrong"));
  EXPECT_EQ(client.WhoAmI(), kUnauthenticated);

  EXPECT_TRUE(kwmtest::WaitFor([&] { return ChildrenOf(kwmd_.pid()).empty(); }, 5000))
      << "every helper was reaped";
  const std::string traces = kwmd_.Traces();
  EXPECT_THAT(traces, HasSubstr("Login: alice logged in"));
  EXPECT_THAT(traces, HasSubstr("Login: the login helper refused alice: the helper refused: "
                                "Authentication failed"));
  for (const char* secret : {"alice-pw-1", "bob-pw-2", "oper-pw-4"})
    EXPECT_THAT(traces, Not(HasSubstr(secret)));
}

TEST_F(HelperLoginEndToEndTest, MisbehavingHelpersAreRefused) {
  struct Row {
    const char* what;
    std::string helper;
    std::string reason;
  } rows[] = {
      {"exits before greeting", "exit 0", "the helper did not greet"},
      {"cannot run", "exec /nonexistent/pell", "the helper did not greet"},
      {"never answers", std::string(kGreeting) + "exec sleep 60",
       "the helper did not finish within 1 s"},
      {"dies mid-answer",
       std::string(kGreeting) + "printf '<rpc-reply><status>success</status><login-'; kill -9 $$",
       "the helper gave no answer"},
  };
  Client client(kwmd_.port());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    InstallHelper(row.helper);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.Login("alice", "alice-pw-1"));
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
              3.0)
        << "refused at the read time-out at the latest";
    // The connection's pool thread is free again, and the session stays logged out.
    EXPECT_EQ(client.WhoAmI(), kUnauthenticated);
    EXPECT_TRUE(kwmtest::WaitFor([&] { return ChildrenOf(kwmd_.pid()).empty(); }, 5000))
        << "the helper was killed and reaped";
    EXPECT_THAT(kwmd_.Traces(), HasSubstr("Login: the login helper refused alice: " + row.reason));
  }

  // A helper that vouches for another account makes it the session's user.
  InstallHelper(std::string(kGreeting) +
                "printf '<rpc-reply><status>success</status><login-name>maint</login-name>"
                "</rpc-reply>'");
  ASSERT_TRUE(client.Login("alice", "whatever"));
  EXPECT_EQ(client.WhoAmI(), "user maint");
  // One that names an account metadata cannot carry is refused.
  InstallHelper(std::string(kGreeting) +
                "printf '<rpc-reply><status>success</status><login-name>a&#10;b</login-name>"
                "</rpc-reply>'");
  EXPECT_FALSE(client.Login("alice", "whatever"));
  EXPECT_EQ(client.WhoAmI(), kUnauthenticated);
  EXPECT_THAT(kwmd_.Traces(), Not(HasSubstr("alice-pw-1")));
}

// The helper and whatever it leaves behind hold nothing of kwmd's but the two pipes and the
// standard error: not its listening socket, its connections or Thrift's interrupt sockets.
TEST_F(HelperLoginEndToEndTest, HelperInheritsOnlyItsStandardDescriptors) {
  Client other(kwmd_.port());
  EXPECT_EQ(other.WhoAmI(), kUnauthenticated);
  kwmtest::TempDir scratch;
  const std::string listing = scratch.path() + "/fds";
  InstallHelper("exec " + std::string(KWM_FD_LISTER) + " " + listing);
  Client client(kwmd_.port());
  EXPECT_FALSE(client.Login("alice", "alice-pw-1"));
  std::istringstream lines(scratch.ReadFile("fds"));
  std::vector<std::string> fds;
  for (std::string fd, target; lines >> fd >> target;) {
    fds.push_back(fd);
    if (fd == "0" || fd == "1") {
      EXPECT_THAT(target, ::testing::StartsWith("pipe:[")) << fd;
    }
  }
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"})) << scratch.ReadFile("fds");
}

// The helper of the tests below, by the user name: "root" is vouched for at once; "trickle" leaves
// a sleeping child in its group and trickles its greeting without end; "stuck" leaves a child,
// greets and never answers. Each records "HELPER CHILD" in helpers/HELPER, and every start in
// started.
std::string DispatchingHelper(const std::string& dir) {
  return "echo $$ >> " + dir + "/started\n"
         "request=$(head -c 83)\n"  // up to the first five characters of the user name
         "greeting='<?xml version=\"1.0\"?><orvexscript version=\"1.0\"><!-- session start -->'\n"
         "case \"$request\" in\n"
         "*'<username>root<')\n"
         "  echo \"$greeting\"\n"
         "  printf '<rpc-reply><status>success</status><login-name>root</login-name></rpc-reply>'\n"
         "  exec cat > /dev/null ;;\n"
         "*'<username>trick')\n"
         "  sleep 60 & echo \"$$ $!\" > " + dir + "/helpers/$$\n"
         "  printf '<?xml version=\"1.0\"?><orvexscript version=\"1.0\">'\n"
         "  while :; do printf '<x/>'; sleep 0.2; done ;;\n"
         "*'<username>stuck')\n"
         "  sleep 60 & echo \"$$ $!\" > " + dir + "/helpers/$$\n"
         "  echo \"$greeting\"\n"
         "  exec sleep 60 ;;\n"
         "esac";
}

// kwmd with the login helper but neither pam_wrapper nor nss_wrapper, so that many helpers can
// run at once (each process under pam_wrapper takes one of about 62 directories /tmp/pam.X): the
// helper is DispatchingHelper, and the bystander logs in as root, an account of the system that
// the test's login classes permit.
class HelperLoginBoundsTest : public ::testing::Test {
 protected:
  void StartKwmd(int timeoutSeconds, int sessions) {
    ASSERT_TRUE(sample_.Start({e2e::SampleServicedPath(), "--listen", "127.0.0.1:0"}))
        << sample_.output();
    kwmd_.root().WriteFile("etc/kwm/login.classes", "user root admins\nclass admins perm=all\n");
    kwmd_.root().Make("helpers/x");
    InstallHelper(kwmd_.root(), DispatchingHelper(kwmd_.root().path()));
    std::string config = e2e::Kwmd::RequireLogins(
        e2e::Kwmd::ConfigText("127.0.0.1:" + std::to_string(sample_.port()), sessions));
    config += "system services extension-service login-helper = timeout=" +
              std::to_string(timeoutSeconds) + "\n";
    ASSERT_TRUE(kwmd_.Start(config)) << kwmd_.output();
  }
  void TearDown() override {
    if (kwmd_.running()) {
      EXPECT_EQ(kwmd_.Stop(), 0) << kwmd_.output();
    }
  }

  // The helpers that recorded themselves, and the children they left: {helper, child}.
  std::vector<std::pair<pid_t, pid_t>> Helpers() {
    std::vector<std::pair<pid_t, pid_t>> helpers;
    DIR* dir = opendir((kwmd_.root().path() + "/helpers").c_str());
    if (dir == nullptr) return helpers;
    while (dirent* entry = readdir(dir)) {
      pid_t helper = 0, child = 0;
      std::ifstream(kwmd_.root().path() + "/helpers/" + entry->d_name) >> helper >> child;
      if (helper > 0 && child > 0) helpers.emplace_back(helper, child);
    }
    closedir(dir);
    return helpers;
  }
  bool AllEnded(const std::vector<std::pair<pid_t, pid_t>>& helpers) {
    for (const auto& h : helpers) {
      if (!ProcessEnded(h.first) || !ProcessEnded(h.second)) return false;
    }
    return true;
  }

  // kwmd's threads (its own: gRPC's pools, which grow under load and shrink later, apart),
  // descriptors and resident memory.
  struct Figures {
    long threads, ownThreads, fds, rssKb;
  };
  Figures Measure() {
    const std::string tasks = "/proc/" + std::to_string(kwmd_.pid()) + "/task";
    long own = 0;
    DIR* dir = opendir(tasks.c_str());
    while (dirent* entry = dir != nullptr ? readdir(dir) : nullptr) {
      std::string name;
      std::ifstream(tasks + "/" + entry->d_name + "/comm") >> name;
      own += name == "kwmd";
    }
    if (dir != nullptr) closedir(dir);
    return {e2e::ProcessStatusKb(kwmd_.pid(), "Threads:"), own,
            e2e::OpenDescriptors(kwmd_.pid()), e2e::ProcessStatusKb(kwmd_.pid(), "VmRSS:")};
  }

  e2e::DaemonProcess sample_;
  e2e::Kwmd kwmd_;
};

// Helpers that trickle their greeting (each leaving a child behind in its group) hold their
// logins only until the exchange's deadline: then each group is killed, each helper reaped, the
// login refused; a bystander is served meanwhile, and kwmd's threads and descriptors come back.
TEST_F(HelperLoginBoundsTest, TricklingHelpersEndAtTheDeadlineWithWhatTheyLeft) {
  const int tricklers = e2e::kSanitized ? 4 : 16;
  const int timeoutSeconds = 2;
  StartKwmd(timeoutSeconds, tricklers + 1);
  {
    Client warm(kwmd_.port());
    ASSERT_TRUE(warm.Login("root", "x")) << kwmd_.Traces();
  }
  ASSERT_TRUE(kwmtest::WaitFor([&] { return ChildrenOf(kwmd_.pid()).empty(); }, 5000));
  const Figures idle = Measure();

  using Clock = std::chrono::steady_clock;
  std::vector<std::thread> logins;
  std::vector<double> seconds(static_cast<size_t>(tricklers), -1);
  std::vector<std::string> messages(static_cast<size_t>(tricklers));
  std::vector<Clock::time_point> ended(static_cast<size_t>(tricklers));
  for (int i = 0; i < tricklers; ++i) {
    logins.emplace_back([&, i] {
      Client client(kwmd_.port());
      auto start = Clock::now();
      try {
        if (!client.Login("trickle", "x")) messages[static_cast<size_t>(i)] = client.message;
      } catch (const std::exception& e) {
        messages[static_cast<size_t>(i)] = e.what();  // no answer within the client's 10 s
      }
      ended[static_cast<size_t>(i)] = Clock::now();
      seconds[static_cast<size_t>(i)] =
          std::chrono::duration<double>(ended[static_cast<size_t>(i)] - start).count();
    });
  }
  ASSERT_TRUE(kwmtest::WaitFor([&] { return static_cast<int>(Helpers().size()) == tricklers; },
                               5000));
  const Figures busy = Measure();

  Clock::time_point served;
  double latency = 0;
  {
    Client bystander(kwmd_.port());
    auto start = Clock::now();
    EXPECT_TRUE(bystander.Login("root", "x"));
    served = Clock::now();
    latency = std::chrono::duration<double>(served - start).count();
    EXPECT_EQ(bystander.WhoAmI(), "user root");
  }
  for (std::thread& login : logins) login.join();

  for (int i = 0; i < tricklers; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(messages[static_cast<size_t>(i)], "Login failed");
    EXPECT_LT(seconds[static_cast<size_t>(i)], timeoutSeconds + 1.0);
    EXPECT_LT(served, ended[static_cast<size_t>(i)]) << "the bystander was served meanwhile";
  }
  EXPECT_LT(latency, 1.0);
  // Each group was killed before its login was answered; its members end as the signal lands.
  const auto helpers = Helpers();
  EXPECT_TRUE(kwmtest::WaitFor([&] { return AllEnded(helpers); }, 1000));
  EXPECT_TRUE(kwmtest::WaitFor([&] { return ChildrenOf(kwmd_.pid()).empty(); }, 1000));
  EXPECT_THAT(kwmd_.Traces(), HasSubstr("Login: the login helper refused trickle: the helper did "
                                        "not finish within 2 s"));
  Figures after = Measure();
  EXPECT_TRUE(kwmtest::WaitFor([&] {
    after = Measure();
    return after.ownThreads <= idle.ownThreads && after.fds <= idle.fds;
  }, 5000)) << after.ownThreads << " threads, " << after.fds << " descriptors";
  std::printf("figures: %d trickling helper logins, timeout %d s; kwmd idle %ld threads (%ld own) "
              "%ld fds %ld kB, during %ld (%ld) %ld fds %ld kB, after %ld (%ld) %ld fds %ld kB; "
              "bystander's login %.3f s\n",
              tricklers, timeoutSeconds, idle.threads, idle.ownThreads, idle.fds, idle.rssKb,
              busy.threads, busy.ownThreads, busy.fds, busy.rssKb, after.threads,
              after.ownThreads, after.fds, after.rssKb, latency);
}

// A password over the bound never reaches a helper (nor PAM); one at the bound, which escaping
// makes a request of some 20 KiB, does.
TEST_F(HelperLoginBoundsTest, PasswordOverTheBoundIsRefusedBeforeAnyHelperRuns) {
  StartKwmd(2, 4);
  Client client(kwmd_.port());
  EXPECT_FALSE(client.Login("root", std::string(4097, 'p')));
  EXPECT_EQ(client.message, "Login failed");
  EXPECT_FALSE(kwmd_.root().Exists("started")) << "no helper was started";
  EXPECT_THAT(kwmd_.Traces(),
              HasSubstr("Login: login of root refused: the password is longer than 4096 bytes"));
  EXPECT_TRUE(client.Login("root", std::string(4096, '&')));
  EXPECT_EQ(client.WhoAmI(), "user root");
}

// A stop while a login waits on a helper that never answers: the helper's group is killed, and
// kwmd ends within the stop's bound with status 0, leaving no helper behind.
TEST_F(HelperLoginBoundsTest, StopKillsTheHelpersOfWaitingLogins) {
  StartKwmd(60, 4);
  std::thread login([this] {
    try {
      Client client(kwmd_.port());
      client.Login("stuck", "x");
    } catch (const std::exception&) {
      // kwmd went away under the login.
    }
  });
  ASSERT_TRUE(kwmtest::WaitFor([&] { return Helpers().size() == 1; }, 5000));
  const auto helpers = Helpers();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(kwmd_.Stop(), 0) << kwmd_.output();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_THAT(kwmd_.output(), Not(HasSubstr("still wait")));
  EXPECT_TRUE(kwmtest::WaitFor([&] { return AllEnded(helpers); }, 1000));
  login.join();
}

}  // namespace
}  // namespace logintest
