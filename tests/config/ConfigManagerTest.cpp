// The configuration manager over the configuration database stand-in, with the daemon's servers
// doubled at the server-control seam: both servers' lifecycle as one table of configuration
// changes, the defaults, the address brackets, the platform type, and the exits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "libkwm/infra/ClientManager.h"
#include "libkwm/infra/ConfigManager.h"
#include "libkwm/infra/GrpcInfoManager.h"
#include "libkwm/infra/LogManager.h"
#include "platform/ProductInfo.h"
#include "platform/SystemLog.h"
#include "tests/config/ServerDouble.h"
#include "tests/support/TraceCapture.h"

namespace {

using kwmtest::TraceCapture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Log = std::vector<std::string>;

constexpr int kConfig = LogManager::kFlagConfig;
const platform::ConfigDb::Path kGrpcPath = {"system", "services", "extension-service",
                                            "request-response", "grpc"};
const platform::ConfigDb::Path kThriftPath = {"system", "services", "extension-service",
                                              "request-response", "thrift"};

const std::string kService = "system services extension-service\n";
const std::string kGrpc = "system services extension-service request-response grpc";
const std::string kThrift = "system services extension-service request-response thrift";

ConfigManager* Config() { return ConfigManager::GetInstance(); }

void Load(const std::string& text) {
  std::string err;
  ASSERT_TRUE(platform::ConfigDb::ReplaceText(text, err)) << err;
}

void ReadBoth() {
  EXPECT_EQ(Config()->readGrpcConfig().code(), 0);
  EXPECT_EQ(Config()->readThriftConfig(7).code(), 0);
}

// Events of the system log, recorded while the object lives.
class EventCapture {
 public:
  EventCapture() {
    platform::SetSystemLogCapture([this](const platform::SystemLogRecord& r) {
      std::lock_guard<std::mutex> hold(lock_);
      texts_.push_back(r.tag + "|" + r.text);
    });
  }
  ~EventCapture() { platform::SetSystemLogCapture(nullptr); }
  Log Take() {
    std::lock_guard<std::mutex> hold(lock_);
    Log taken;
    taken.swap(texts_);
    return taken;
  }

 private:
  std::mutex lock_;
  Log texts_;
};

std::string Restart(const std::string& text) {
  return "KWM_RESTART_ON_CONFIG_CHANGE|KWM_RESTART_ON_CONFIG_CHANGE: " + text;
}

class ConfigManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::ConfigDb::Clear();
    platform::ConfigDb::ResetCounts();
    clients_ = ClientManager::GetInstance();
  }
  void TearDown() override {
    servers_.reset();
    ConfigManager::ResetInstanceForTesting();
    platform::ConfigDb::Clear();
    ForgetClientManager();
    ClientManager::ResetInstance();
    delete clients_;
  }
  // The client manager the configuration manager let go of (a Thrift start resets it) is freed
  // here, as its owner, the daemon, would; true when it was replaced.
  bool ForgetClientManager() {
    ClientManager* now = ClientManager::GetInstance();
    if (now == clients_) return false;
    delete clients_;
    clients_ = now;
    return true;
  }
  // Every object found by path was released exactly once.
  void ExpectReleased() {
    for (const auto& path : {kGrpcPath, kThriftPath}) {
      platform::ConfigDb::Counts counts = platform::ConfigDb::CountsOf(path);
      EXPECT_EQ(counts.found, counts.released) << path.back();
    }
  }

  TraceCapture traces_;
  EventCapture events_;
  std::unique_ptr<kwmtest::ServerDouble> servers_{new kwmtest::ServerDouble()};
  ClientManager* clients_ = nullptr;
};

std::string GrpcClearText(const std::string& address, int port, const std::string& extra = "") {
  return kGrpc + " = sessions=8 " + extra + "\n" + kGrpc +
         " clear-text = " + (address.empty() ? "" : "address=" + address + " ") +
         "port=" + std::to_string(port) + "\n";
}
std::string ThriftClearText(int port, int sessions, const std::string& scripts = "") {
  std::string text = kThrift + " = sessions=" + std::to_string(sessions) +
                     " skip-authentication=true\n" + kThrift +
                     " clear-text = address=127.0.0.1 port=" + std::to_string(port) + "\n";
  if (!scripts.empty()) text += kThrift + " script\n" + scripts;
  return text;
}
std::string Script(const std::string& name) {
  return kThrift + " script file " + name + " = script-name=" + name + "\n";
}
std::string GrpcSsl(int port, const std::vector<std::string>& certs) {
  std::string text =
      kGrpc + " = sessions=8\n" + kGrpc + " ssl = address=::1 port=" + std::to_string(port) + "\n";
  for (const std::string& cert : certs)
    text += kGrpc + " ssl certificate " + cert + " = value=" + cert + "\n";
  return text;
}

// Both servers through one sequence of configurations; every row reads both and checks what
// the servers were asked to do.
TEST_F(ConfigManagerTest, BothServersFollowTheConfiguration) {
  struct Row {
    const char* what;
    std::string config;
    Log servers;  // what the server double saw, in order
    Log events;   // system-log events, in order
    std::function<void()> check;
  };
  GrpcInfoManager* registry = Config()->GetGrpcInfoManager();
  auto registerClient = [registry] {
    int fd = -1;
    std::string rpc = "/p.S/M", err;
    ASSERT_NE(registry->CreateClientInfo("ipv4:10.0.0.1:1", fd, rpc, err), nullptr) << err;
  };
  const std::string scripts = Script("b.py") + Script("a.py");
  const Row rows[] = {
      {"no server configured: nothing starts",
       kService,
       {},
       {},
       [&] {
         EXPECT_FALSE(Config()->GetGrpcConfigRunning());
         EXPECT_FALSE(Config()->GetThriftConfigRunning());
         EXPECT_TRUE(
             traces_.Has(kConfig, "readGrpcConfig:request-response grpc is not configured"));
       }},
      {"both configured: first starts",
       kService + GrpcClearText("127.0.0.1", 5000) + ThriftClearText(9091, 4),
       {"grpc start 127.0.0.1:5000", "thrift start 127.0.0.1:9091"},
       {},
       [&] {
         EXPECT_TRUE(Config()->GetGrpcConfigRunning());
         EXPECT_TRUE(Config()->GetGrpcEnabled());
         EXPECT_EQ(Config()->GetGrpcMaxThreads(), 8u);
         EXPECT_TRUE(Config()->GetThriftConfigRunning());
         EXPECT_EQ(Config()->GetThriftMaxThreads(), 4u);
         EXPECT_TRUE(Config()->GetThriftSkipAuthentication());
         EXPECT_FALSE(Config()->GetGrpcSkipAuthentication());
         EXPECT_TRUE(traces_.Has(kConfig, "Grpc server started successfully"));
         EXPECT_TRUE(traces_.Has(kConfig, "readThriftConfig: thrift port: 9091"));
         EXPECT_TRUE(ForgetClientManager());  // the first Thrift start resets it too
         registerClient();
       }},
      {"the same again: nothing restarts",
       kService + GrpcClearText("127.0.0.1", 5000) + ThriftClearText(9091, 4),
       {},
       {},
       [&] {
         EXPECT_TRUE(traces_.Has(kConfig, "readGrpcConfig:request-response grpc is unchanged"));
         EXPECT_EQ(registry->ClientCountForTesting(), 1u);
       }},
      {"compression and scripts are applied without a restart",
       kService + GrpcClearText("127.0.0.1", 5000, "compression=gzip") +
           ThriftClearText(9091, 4, scripts),
       {},
       {},
       [&] {
         EXPECT_EQ(Config()->GetGrpcCompression(), "gzip");
         EXPECT_THAT(Config()->GetPythonServices(), ElementsAre("b.py", "a.py"));
         EXPECT_TRUE(traces_.Has(kConfig, "Compression request changed from [] to [gzip]"));
         EXPECT_TRUE(traces_.Has(kConfig, "KwmReadServicesList: script file name: b.py"));
       }},
      {"the gRPC port: only it restarts, and its clients are dropped",
       kService + GrpcClearText("127.0.0.1", 5001, "compression=gzip") +
           ThriftClearText(9091, 4, scripts),
       {"grpc stop", "grpc thread ended", "grpc start 127.0.0.1:5001"},
       {Restart("Grpc Server will restart for config changes to take effect")},
       [&] {
         EXPECT_EQ(registry->ClientCountForTesting(), 0u);
         EXPECT_FALSE(ForgetClientManager());
         EXPECT_TRUE(traces_.Has(kConfig,
                                 "readGrpcConfig: Grpc server restarted successfully "
                                 "after config change"));
       }},
      {"the Thrift sessions: only it restarts, with a new client manager",
       kService + GrpcClearText("127.0.0.1", 5001, "compression=gzip") +
           ThriftClearText(9091, 6, scripts),
       {"thrift stop", "thrift thread ended", "thrift start 127.0.0.1:9091"},
       {Restart("Thrift server will restart for config changes to take effect")},
       [&] {
         EXPECT_TRUE(ForgetClientManager());
         EXPECT_EQ(Config()->GetThriftMaxThreads(), 6u);
       }},
      {"SSL for gRPC with certificates: a restart on IPv6",
       kService + GrpcSsl(5002, {"c2", "c1"}) + ThriftClearText(9091, 6),
       {"grpc stop", "grpc thread ended", "grpc start [::1]:5002"},
       {Restart("Grpc Server will restart for config changes to take effect")},
       [&] {
         EXPECT_TRUE(Config()->GetGrpcSSLEnabled());
         EXPECT_THAT(Config()->GetGrpcCertList(), ElementsAre("c2", "c1"));
         EXPECT_TRUE(traces_.Has(kConfig, "certificate is c2"));
         // The script object went: the list is empty, without a restart.
         EXPECT_THAT(Config()->GetPythonServices(), IsEmpty());
       }},
      {"only the certificates change: nothing restarts, the stored list stays",
       kService + GrpcSsl(5002, {"c3"}) + ThriftClearText(9091, 6),
       {},
       {},
       [&] { EXPECT_THAT(Config()->GetGrpcCertList(), ElementsAre("c2", "c1")); }},
      {"request-response grpc removed: one shutdown",
       kService + ThriftClearText(9091, 6),
       {"grpc stop", "grpc thread ended"},
       {Restart("Grpc server has been shut down as request-response grpc knob is not present")},
       [&] {
         EXPECT_FALSE(Config()->GetGrpcConfigRunning());
         EXPECT_FALSE(Config()->GetGrpcEnabled());
         EXPECT_FALSE(Config()->GetGrpcSSLEnabled());
         EXPECT_THAT(Config()->GetGrpcCertList(), IsEmpty());
       }},
      {"request-response thrift removed: one shutdown, a new client manager",
       kService,
       {"thrift stop", "thrift thread ended"},
       {Restart("Thrift server has been shut down as request-response thrift knob is not "
                "present")},
       [&] {
         EXPECT_FALSE(Config()->GetThriftConfigRunning());
         EXPECT_FALSE(Config()->GetThriftEnabled());
         EXPECT_TRUE(ForgetClientManager());
         EXPECT_TRUE(traces_.Has(kConfig, "thrift_config_running_ set to false"));
       }},
      {"both back: first starts again",
       kService + GrpcClearText("127.0.0.1", 5003) + ThriftClearText(9092, 2),
       {"grpc start 127.0.0.1:5003", "thrift start 127.0.0.1:9092"},
       {},
       [&] {
         EXPECT_TRUE(Config()->GetGrpcConfigRunning());
         EXPECT_TRUE(Config()->GetThriftConfigRunning());
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Load(row.config);
    ReadBoth();
    EXPECT_EQ(servers_->TakeLog(), row.servers);
    EXPECT_EQ(events_.Take(), row.events);
    row.check();
    ExpectReleased();
  }
}

TEST_F(ConfigManagerTest, Defaults) {
  EXPECT_EQ(Config()->GetGrpcPort(), "32767");
  EXPECT_EQ(Config()->GetThriftPort(), 9090u);
  EXPECT_EQ(Config()->GetThriftHost(), "0.0.0.0");
  EXPECT_EQ(Config()->GetGrpcHost(), "0.0.0.0");  // an empty address
  EXPECT_EQ(Config()->GetGrpcSocketSendBufferSize(), 1048576u);
  EXPECT_EQ(Config()->GetGrpcRetryCount(), 5u);
  EXPECT_EQ(Config()->GetGrpcRetryInterval(), 1u);
  EXPECT_EQ(Config()->GetGrpcMaxThreads(), 5u);
  EXPECT_EQ(Config()->GetThriftMaxThreads(), 5u);
  EXPECT_TRUE(Config()->GetThriftPythonExtensionSupport());

  // Neither clear-text nor SSL, and no sessions: the default listeners, zero threads.
  Load(kService + kGrpc + "\n" + kThrift + "\n");
  ReadBoth();
  EXPECT_THAT(servers_->TakeLog(),
              ElementsAre("grpc start 0.0.0.0:32767", "thrift start 0.0.0.0:9090"));
  EXPECT_EQ(Config()->GetGrpcMaxThreads(), 0u);
  EXPECT_EQ(Config()->GetThriftMaxThreads(), 0u);
  EXPECT_EQ(Config()->GetGrpcRetryCount(), 0u);
  EXPECT_TRUE(traces_.Has(
      kConfig, "readGrpcConfig:Intializing to default config for grpc clear-text server"));

  // Clear-text and SSL both: clear-text is used, and no certificate is read.
  Load(kService +
       GrpcClearText("127.0.0.1", 5000,
                     "retry-count=3 retry-interval=2 "
                     "socket-send-buffer-size=4096") +
       GrpcSsl(6000, {"c1"}) + kThrift + "\n");
  ReadBoth();
  EXPECT_THAT(servers_->TakeLog(),
              ElementsAre("grpc stop", "grpc thread ended", "grpc start 127.0.0.1:5000"));
  EXPECT_FALSE(Config()->GetGrpcSSLEnabled());
  EXPECT_THAT(Config()->GetGrpcCertList(), IsEmpty());
  EXPECT_EQ(Config()->GetGrpcRetryCount(), 3u);
  EXPECT_EQ(Config()->GetGrpcRetryInterval(), 2u);
  EXPECT_EQ(Config()->GetGrpcSocketSendBufferSize(), 4096u);
  ExpectReleased();
}

TEST_F(ConfigManagerTest, AnIpv6GrpcHostIsBracketedByItsOwnFamily) {
  Load(kService + GrpcClearText("::1", 5000) + kThrift + " clear-text = address=::1 port=9091\n");
  ReadBoth();
  EXPECT_EQ(Config()->GetGrpcHost(), "[::1]");
  EXPECT_EQ(Config()->GetThriftHost(), "::1");
  EXPECT_TRUE(traces_.Has(kConfig, "GetGrpcHost: Grpc Host is [::1]"));
  // A clear-text object without an address keeps the stored IPv6 host: still bracketed.
  Load(kService + GrpcClearText("", 5001) + kThrift + " clear-text = address=::1 port=9091\n");
  ReadBoth();
  EXPECT_THAT(servers_->TakeLog(),
              ElementsAre("grpc start [::1]:5000", "thrift start ::1:9091", "grpc stop",
                          "grpc thread ended", "grpc start [::1]:5001"));
}

TEST_F(ConfigManagerTest, PlatformTypeFromTheProductRecord) {
  product_info_s ours{169, 0}, other{170, 0};
  EXPECT_FALSE(Config()->GetPlatformType());  // no record at all
  platform::SetProductInfoData(&ours);
  EXPECT_TRUE(Config()->GetPlatformType());
  product_infop = &other;  // the imported record is asked first
  EXPECT_FALSE(Config()->GetPlatformType());
  product_infop = nullptr;
  platform::SetProductInfoData(nullptr);
}

TEST_F(ConfigManagerTest, AScriptObjectWithoutFileEmptiesTheList) {
  Load(kService + ThriftClearText(9091, 2, Script("a.py")));
  ReadBoth();
  EXPECT_THAT(Config()->GetPythonServices(), ElementsAre("a.py"));
  Load(kService + ThriftClearText(9091, 2) + kThrift + " script\n");
  ReadBoth();
  EXPECT_THAT(Config()->GetPythonServices(), IsEmpty());
  EXPECT_TRUE(traces_.Has(kConfig, "readThriftConfig:script knob is present"));
}

// Readers on other threads copy the texts and lists while the configuration thread replaces
// them: every copy is one of the stored values, whole (sanitized builds also see the locking).
TEST_F(ConfigManagerTest, CopiesTakenWhileSettingsChangeAreWhole) {
  const std::string a = std::string(200, 'a'), b = std::string(300, 'b');
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done.load()) {
      std::string compression = Config()->GetGrpcCompression();
      if (!compression.empty() && compression != a && compression != b) ++torn;
      std::vector<std::string> scripts = Config()->GetPythonServices();
      if (!scripts.empty() && scripts != std::vector<std::string>{"x.py", "y.py"} &&
          scripts != std::vector<std::string>{"z.py"})
        ++torn;
      Config()->GetGrpcHost();
    }
  });
  for (int i = 0; i < 50; ++i) {
    bool odd = i % 2 != 0;
    Load(kService + GrpcClearText("127.0.0.1", 5000, "compression=" + (odd ? a : b)) +
         ThriftClearText(9091, 2, odd ? Script("x.py") + Script("y.py") : Script("z.py")));
    ReadBoth();
  }
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  // Only the first read started anything: compression and scripts never restart a server.
  EXPECT_EQ(servers_->TakeLog().size(), 2u);
}

// The exits. Each runs in a child process; what it emitted is echoed to standard error there.
void EchoToStderr() {
  platform::SetSystemLogCapture([](const platform::SystemLogRecord& r) {
    std::fprintf(stderr, "event: %s\n", r.text.c_str());
  });
  Calvory::DaemonTraceFile::SetCapture(
      [](const Calvory::TraceRecord& r) { std::fprintf(stderr, "trace: %s\n", r.text.c_str()); });
}

using ConfigManagerDeathTest = ConfigManagerTest;

TEST_F(ConfigManagerDeathTest, ExitsAfterTheirEvents) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Row {
    const char* what;
    std::function<void()> run;
    int status;
    const char* output;  // a regular expression
  };
  const std::string grpc = kService + GrpcClearText("127.0.0.1", 5000);
  const std::string thrift = kService + ThriftClearText(9091, 2);
  const Row rows[] = {
      {"no extension service", [] { Config()->CheckConfig(); }, 0,
       "trace: CheckConfig:system services extension-service is not configured. KWM will exit"},
      {"a failed first gRPC start",
       [&] {
         servers_->grpcFailure = EADDRINUSE;
         Load(grpc);
         Config()->readGrpcConfig();
       },
       1,
       "event: KWM_RESTART_ON_CONFIG_CHANGE: Grpc server failed to start, KWM will be "
       "restarted.*trace: readGrpcConfig: Grpc server failed to start due to Address already in "
       "use, KWM will be restarted"},
      {"a failed gRPC restart",
       [&] {
         Load(grpc);
         Config()->readGrpcConfig();
         servers_->grpcFailure = EADDRINUSE;
         Load(kService + GrpcClearText("127.0.0.1", 5001));
         Config()->readGrpcConfig();
       },
       1, "event: KWM_RESTART_ON_CONFIG_CHANGE: Grpc server failed to restart"},
      {"a gRPC restart without a recorded server",
       [&] {
         servers_->record = false;
         Load(grpc);
         Config()->readGrpcConfig();
         Load(kService);
         Config()->readGrpcConfig();
       },
       1,
       "event: KWM_RESTART_ON_CONFIG_CHANGE: Grpc Server thread id or server object is "
       "NULL!!,KWM will be restarted"},
      {"a failed first Thrift start",
       [&] {
         servers_->thriftFailure = EACCES;
         Load(thrift);
         Config()->readThriftConfig(0);
       },
       1, "trace: readThriftConfig: Thrift server failed to start due to Permission denied"},
      {"a Thrift restart without a recorded server",
       [&] {
         servers_->record = false;
         Load(thrift);
         Config()->readThriftConfig(0);
         Load(kService + ThriftClearText(9092, 2));
         Config()->readThriftConfig(0);
       },
       1, "Thrift Server thread id or server object is NULL!!,KWM will be restarted"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EXIT(
        {
          EchoToStderr();
          row.run();
          std::fprintf(stderr, "no exit\n");
          std::_Exit(99);
        },
        ::testing::ExitedWithCode(row.status), row.output);
  }
}

}  // namespace
