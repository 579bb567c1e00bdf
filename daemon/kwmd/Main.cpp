// kwmd: the extension-service daemon. It loads the API packages of the descriptor files, serves
// them to Thrift clients and carries every call to the service daemon that serves it.
//
//   kwmd [--config FILE] [--file-root DIR] [--port N] [--grpc-port N] [--daemon NAME=HOST:PORT]...
//        [--mqtt HOST:PORT]
//
//   --config FILE        configuration text (see daemon/DaemonConfig.h); without it the
//                        embedded default: loopback, the sample API, its service daemon
//   --file-root DIR      the root under which /usr/lib/movi/, /opt/lib/movi/ and /var/log/kwm
//                        are opened ("" for the system's own paths); default: the build's
//                        sample file root
//   --port N             the Thrift port instead of the configured one (0: a free port), set
//                        on the listener the configuration has (clear-text, else ssl)
//   --grpc-port N        the same for the gRPC server
//   --daemon NAME=ADDR   the address of service daemon NAME instead of the configured one
//   --mqtt HOST:PORT     the MQTT broker that stream messages go to instead of the configured
//                        one (default 127.0.0.1:1883)
//
// Clients log in through kwmd.Session (PAM's "login" service, or the login helper program when
// "login-helper" is configured; then the login class's "perm");
// until then only packages that skip the login check are served, unless the configuration
// sets skip-authentication (the embedded default does, for the loopback demo, and says so).
//
// The configuration manager starts the servers that the configuration names; kwmd prints one
// line for every server (re)started ("kwmd: listening on ..." for the Thrift server). SIGHUP
// reads the configuration file again (in one read, so that a file replaced by a rename is read
// whole): a text that cannot be read or is refused changes nothing
// (kwmd says why); else it replaces the whole configuration, the command-line settings are
// applied to it again, and the configuration manager restarts, starts or stops each server as
// its settings changed. kwmd stops cleanly on SIGINT and SIGTERM (the login helpers still
// running are killed; calls still waiting for a service daemon 5 s later are abandoned, and the
// last line names what waited). Exit status: 0 after a clean stop or when the extension service
// is not configured, 1 when a server cannot be (re)started or stops serving unasked, or calls
// had to be abandoned, 2 for bad usage or a bad configuration at start.
#include <malloc.h>
#include <unistd.h>
#include <pthread.h>
#include <signal.h>
#include <syslog.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <absl/synchronization/mutex.h>
#include <grpc/grpc.h>

#include "daemon/DaemonConfig.h"
#include "daemon/GrpcServerStarter.h"
#include "daemon/HelperLogin.h"
#include "daemon/MoviEventsPublisher.h"
#include "daemon/NetconfService.h"
#include "daemon/SessionService.h"
#include "daemon/KwmThriftServer.h"
#include "daemon/ThriftServerStarter.h"
#include "kwmd/DefaultConfig.h"  // generated from examples/kwmd.conf
#include "libkwm/infra/ConfigManager.h"
#include "libkwm/infra/ConnectivityManager.h"
#include "libkwm/infra/KThriftServerLib.h"
#include "libkwm/infra/LogManager.h"
#include "libkwm/infra/ProtoDescManager.h"
#include "libkwm/infra/ServiceUtility.h"
#include "platform/EventLib.h"
#include "platform/FileRoot.h"
#include "platform/ServerControl.h"
#include "platform/WholeFile.h"
#include "platform/SystemLog.h"

#ifndef KWMD_DEFAULT_FILE_ROOT
#define KWMD_DEFAULT_FILE_ROOT ""
#endif

namespace {

// How long a stop waits for calls in flight before kwmd exits without them.
constexpr int kStopGraceSeconds = 5;

// Allocations from this size on are mapped on their own and given back when freed. glibc would
// otherwise raise the threshold after each large free, and the large buffers of a burst of big
// requests would then stay in the pool threads' arenas for the daemon's life.
constexpr int kMallocMmapThreshold = 256 * 1024;

struct Options {
  std::string configFile;  // empty: the embedded default
  std::string fileRoot = KWMD_DEFAULT_FILE_ROOT;
  int port = -1;      // -1: the configured one
  int grpcPort = -1;  // -1: the configured one
  std::vector<std::pair<std::string, std::string>> daemons;
  std::string mqtt;  // empty: the configured broker
};

int Usage(const char* complaint) {
  std::fprintf(stderr,
               "kwmd: %s\n"
               "usage: kwmd [--config FILE] [--file-root DIR] [--port N] [--grpc-port N] "
               "[--daemon NAME=HOST:PORT]... [--mqtt HOST:PORT]\n",
               complaint);
  return 2;
}

bool ParsePort(const char* text, int& port) {
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || value < 0 || value > 65535) return false;
  port = static_cast<int>(value);
  return true;
}

// Returns 0 when the options were understood, else the exit status.
int ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    if (option == "--help" || option == "-h") return Usage("runs the extension-service daemon");
    if (i + 1 >= argc) return Usage(("missing value of " + option).c_str());
    const char* value = argv[++i];
    if (option == "--config") {
      options.configFile = value;
    } else if (option == "--file-root") {
      options.fileRoot = value;
    } else if (option == "--port") {
      if (!ParsePort(value, options.port)) return Usage("--port takes a number from 0 to 65535");
    } else if (option == "--grpc-port") {
      if (!ParsePort(value, options.grpcPort)) {
        return Usage("--grpc-port takes a number from 0 to 65535");
      }
    } else if (option == "--daemon") {
      std::string assignment = value;
      std::string::size_type equals = assignment.find('=');
      if (equals == 0 || equals == std::string::npos || equals + 1 == assignment.size()) {
        return Usage("--daemon takes NAME=HOST:PORT");
      }
      options.daemons.emplace_back(assignment.substr(0, equals), assignment.substr(equals + 1));
    } else if (option == "--mqtt") {
      kwmd::MqttBrokerAddress broker;
      if (!kwmd::ParseBrokerAddress(value, broker)) return Usage("--mqtt takes HOST:PORT");
      options.mqtt = value;
    } else {
      return Usage(("unknown option " + option).c_str());
    }
  }
  return 0;
}

// Reads the configuration text (the embedded default without --config) into `text`, naming
// where it came from in `source`; false when the file cannot be read.
bool ReadConfigText(const Options& options, std::string& text, std::string& source) {
  source = options.configFile.empty() ? "the default configuration" : options.configFile;
  if (options.configFile.empty()) {
    text = kwmd::kDefaultConfigText;
    return true;
  }
  return platform::ReadWholeFile(options.configFile, text) == platform::ReadResult::kOk;
}

// A port option (`port` -1: not given) set on the listener of `server`; said when the
// configuration has none for it.
void ApplyPortOverride(const char* option, const char* server, int port) {
  if (port < 0 || kwmd::SetServerPort(server, port)) return;
  std::fprintf(stderr,
               "kwmd: %s %d is not applied: request-response %s has no clear-text or ssl object\n",
               option, port, server);
}

// The command-line settings, applied to every configuration loaded, to what it configures only:
// without the extension service nothing is set (and kwmd exits).
void ApplyOverrides(const Options& options) {
  if (!kwmd::ExtensionServiceConfigured()) return;
  for (const auto& daemon : options.daemons) {
    kwmd::SetServiceDaemonAddress(daemon.first, daemon.second);
  }
  ApplyPortOverride("--port", "thrift", options.port);
  ApplyPortOverride("--grpc-port", "grpc", options.grpcPort);
}

// Stream messages go to `broker`: every publisher made from now on connects there.
void UseMqttBroker(const kwmd::MqttBrokerAddress& broker) {
  MoviEventsPublisher::BrokerSettings settings = MoviEventsPublisher::GetBrokerSettings();
  settings.host = broker.host;
  settings.port = broker.port;
  std::string err;
  kwmd::ReadMqttFlowLimits(settings, err);  // checked when the configuration was loaded
  MoviEventsPublisher::SetBrokerSettings(settings);
}

std::string BrokerText(const kwmd::MqttBrokerAddress& broker) {
  const bool ipv6 = broker.host.find(':') != std::string::npos;
  return (ipv6 ? "[" + broker.host + "]" : broker.host) + ":" + std::to_string(broker.port);
}

// The MQTT broker in use, as the Thrift server's start line names it; written by the main
// thread only, which also runs every start.
std::string g_brokerText;

// kwmd's own settings of the configuration loaded (checked when it was loaded): the login
// helper, the wait for a login's turn and the MQTT broker (--mqtt in place of the configured
// one).
void ApplyDaemonSettings(const Options& options) {
  std::string err;
  kwmd::LoginHelperSettings helper;
  kwmd::ReadLoginHelperSettings(helper, err);
  kwmd::UseLoginHelper(helper);
  kwmd::LoginSettings login;
  kwmd::ReadLoginSettings(login, err);
  ServiceUtility::GetInstance()->SetAuthLockWait(login.lockWaitSeconds);
  kwmd::MqttBrokerAddress broker;
  kwmd::ReadMqttBroker(broker, err);
  if (!options.mqtt.empty()) kwmd::ParseBrokerAddress(options.mqtt, broker);
  UseMqttBroker(broker);
  g_brokerText = BrokerText(broker);
}

// Loads the configuration at start; returns 0 or the exit status after saying what is wrong.
int LoadConfiguration(const Options& options, std::string& loaded) {
  std::string text, source, err;
  if (!ReadConfigText(options, text, source)) {
    std::fprintf(stderr, "kwmd: cannot read configuration file %s\n", source.c_str());
    return 2;
  }
  bool replaced = false;
  if (!kwmd::ReplaceConfigText(text, err, replaced)) {
    std::fprintf(stderr, "kwmd: bad configuration in %s: %s\n", source.c_str(), err.c_str());
    return 2;
  }
  loaded = text;
  ApplyOverrides(options);
  ApplyDaemonSettings(options);
  return 0;
}

// Sets the file root. Under a root of our own, the directories that a system has are made: the
// trace file's, and the parent of the registered packages' directory.
int UseFileRoot(const std::string& root) {
  if (!root.empty()) {
    std::error_code ec;
    if (!std::filesystem::is_directory(root, ec)) {
      std::fprintf(stderr, "kwmd: file root %s is not a directory\n", root.c_str());
      return 2;
    }
  }
  platform::SetFileRoot(root);
  if (!root.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(platform::ResolvePath("/var/log"), ec);
    std::filesystem::create_directories(platform::ResolvePath("/opt/lib"), ec);
  }
  return 0;
}

// Points the NETCONF operations at the configured peer; 0 or the exit status.
int UseNetconfSettings() {
  kwmd::NetconfSettings netconf;
  std::string err;
  if (!kwmd::ReadNetconfSettings(netconf, err)) {
    std::fprintf(stderr, "kwmd: bad configuration: %s\n", err.c_str());
    return 2;
  }
  kwmd::UseNetconfPeer(netconf);
  return 0;
}

// The packages of which the registry serves at least one RPC.
std::vector<package_summary> ServedPackages(const ProtoDescManager& registry) {
  std::vector<package_summary> served;
  for (package_summary& package : registry.PackageSummary()) {
    if (package.rpcs != 0) served.push_back(std::move(package));
  }
  return served;
}

std::string DescribePackages(const std::vector<package_summary>& packages) {
  if (packages.empty()) return "none";
  std::string text;
  for (const package_summary& package : packages) {
    if (!text.empty()) text += ", ";
    text += package.name + " (" + std::to_string(package.rpcs) + " RPC" +
            (package.rpcs == 1 ? "" : "s") + ")";
  }
  return text;
}

// Says which descriptor files did not load, on the start output and in the system log; kwmd
// serves what did load.
void ReportLoadFailures(const ProtoDescManager& registry) {
  for (const std::string& failure : registry.LoadFailures()) {
    std::fprintf(stderr, "kwmd: descriptor load failed: %s\n", failure.c_str());
    logging_event(LOG_ERR, "KWMD_DESCRIPTOR_LOAD_FAILED", nullptr,
                  "KWMD_DESCRIPTOR_LOAD_FAILED: %s", failure.c_str());
  }
}

void WarnAboutUnreachableDaemons(const std::vector<package_summary>& packages) {
  for (const package_summary& package : packages) {
    for (const std::string& daemon : package.daemons) {
      if (daemon.find(':') == std::string::npos && kwmd::ServiceDaemonAddress(daemon).empty()) {
        std::fprintf(stderr,
                     "kwmd: warning: no address configured for service daemon %s (package %s); "
                     "its RPCs will fail with UNAVAILABLE\n",
                     daemon.c_str(), package.name.c_str());
      }
    }
  }
}

void* RunWatchLoop(void* watcher) {
  static_cast<ConnectivityManager*>(watcher)->Listen();
  return nullptr;
}

// Runs the connectivity watcher's loop on a thread of its own (Terminate joins it) and waits
// until the loop runs, so that a stop at any time finds it. False when it cannot be started.
bool StartConnectivityWatcher(ConnectivityManager* watcher) {
  pthread_t thread;
  if (pthread_create(&thread, nullptr, RunWatchLoop, watcher) != 0) return false;
  // The loop records itself at once; this wait is over within microseconds.
  while (!watcher->isThreadRunning()) std::this_thread::yield();
  return true;
}

// Stops the watcher once every session has ended (every channel destroyed, so every watch
// completes), within what is left of the stop's bound; false when that did not suffice.
bool StopConnectivityWatcher(std::chrono::steady_clock::time_point deadline) {
  // Not std::async: its future would wait for Terminate when it goes.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> terminated = done->get_future();
  std::thread([done] {
    ConnectivityManager::GetInstance()->Terminate();
    done->set_value();
  }).detach();
  if (terminated.wait_until(deadline) != std::future_status::ready) return false;
  ConnectivityManager::ResetInstance();
  return true;
}

// The daemon's event context, installed for the library's timers, with its loop on a thread
// of its own until the object goes.
class EventLoop {
 public:
  bool Start() {
    if (evCreate(&context_) != 0) return false;
    ServiceUtility::GetInstance()->SetEvContext(&context_);
    kwm_set_event_context(&context_);
    thread_ = std::thread([this] { evMainLoop(context_); });
    return true;
  }
  ~EventLoop() {
    if (!thread_.joinable()) return;
    evStopLoop(context_);
    thread_.join();
    evDestroy(context_);
  }

 private:
  evContext context_{};
  std::thread thread_;
};

// Says on stdout where the Thrift server listens, after every (re)start.
void AnnounceThriftServer(const KwmThriftServer& server, unsigned sessions,
                          const std::string& packages) {
  const std::string host = ConfigManager::GetInstance()->GetThriftHost();
  const bool ipv6 = host.find(':') != std::string::npos;
  std::printf("kwmd: listening on %s%s%s:%d (Thrift, binary protocol, buffered transport, "
              "%u sessions%s); packages: %s; MQTT broker %s\n",
              ipv6 ? "[" : "", host.c_str(), ipv6 ? "]" : "", server.Port(), sessions,
              ConfigManager::GetInstance()->GetThriftSSLEnabled() ? ", TLS" : "",
              packages.c_str(), g_brokerText.c_str());
  if (ConfigManager::GetInstance()->GetThriftSkipAuthentication()) {
    std::printf("kwmd: skip-authentication is set: every package is served without a login "
                "(kwmd.Registry still needs one, or a local connection)\n");
  }
  std::fflush(stdout);
}

// Says on stdout where the gRPC server listens, after every (re)start.
void AnnounceGrpcServer(const kwmd::KwmGrpcServer& server) {
  std::printf("kwmd: gRPC server on %s:%d (%s; calls proxied to the service daemons)\n",
              ConfigManager::GetInstance()->GetGrpcHost().c_str(), server.Port(),
              ConfigManager::GetInstance()->GetGrpcSSLEnabled() ? "TLS" : "clear text");
  std::fflush(stdout);
}

// The configuration manager's restart events also go to stdout, where kwmd's operator (and the
// tests) see them beside the start lines.
void EchoRestartEvents() {
  platform::SetSystemLogCapture([](const platform::SystemLogRecord& record) {
    if (record.tag != "KWM_RESTART_ON_CONFIG_CHANGE") return;
    std::printf("kwmd: event %s\n", record.text.c_str());
    std::fflush(stdout);
  });
}

// The configuration manager ends the process when the extension service is not configured;
// kwmd says so first.
void CheckExtensionService() {
  if (!kwmd::ExtensionServiceConfigured()) {
    std::printf("kwmd: system services extension-service is not configured; exiting\n");
    std::fflush(stdout);
  }
  ConfigManager::GetInstance()->CheckConfig();
}

// Reads both servers' settings, which starts, restarts or stops each; says when the Thrift
// server is not (or no longer) served.
void ApplyConfiguration() {
  ConfigManager* config = ConfigManager::GetInstance();
  const bool thriftWasRunning = config->GetThriftConfigRunning();
  config->readGrpcConfig();
  config->readThriftConfig(0);
  if (!config->GetThriftConfigRunning()) {
    std::printf("kwmd: request-response thrift is not configured: %s\n",
                thriftWasRunning ? "the Thrift server has been shut down" : "no Thrift server");
  }
  std::fflush(stdout);
}

// SIGHUP: the configuration file read again and applied; a text that cannot be read or is
// refused changes nothing. `loaded` is the text in force.
void Reload(const Options& options, std::string& loaded) {
  std::string text, source, err;
  if (!ReadConfigText(options, text, source)) {
    std::fprintf(stderr, "kwmd: cannot read configuration file %s; the configuration is unchanged\n",
                 source.c_str());
    std::fflush(stderr);
    return;
  }
  bool replaced = false;
  kwmd::NetconfSettings netconf;
  if (!kwmd::ReplaceConfigText(text, err, replaced) || !kwmd::ReadNetconfSettings(netconf, err)) {
    std::fprintf(stderr, "kwmd: bad configuration in %s: %s; the configuration is unchanged\n",
                 source.c_str(), err.c_str());
    std::fflush(stderr);
    if (replaced) {
      std::string ignored;
      kwmd::ReplaceConfigText(loaded, ignored, replaced);
      ApplyOverrides(options);
    }
    return;
  }
  loaded = text;
  ApplyOverrides(options);
  ApplyDaemonSettings(options);
  kwmd::UseNetconfPeer(netconf);
  CheckExtensionService();
  ApplyConfiguration();
  std::printf("kwmd: configuration from %s applied\n", source.c_str());
  std::fflush(stdout);
}

// What a stop still waits for when a server's thread has not ended in time.
std::string StillWaiting(const char* server) {
  const int logins = kwmd::HelperLoginsWaiting();
  if (logins > 0) {
    return "logins through the login helper (" + std::to_string(logins) + ") still wait";
  }
  return std::string("calls of the ") + server + " server still wait for their service daemons";
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (int status = ParseOptions(argc, argv, options)) return status;

  // Blocked before any thread starts, so that only the sigwait below takes them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGHUP);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A write to a connection its client closed, or to a login helper that has gone, fails with
  // EPIPE instead of ending kwmd (TLS writes go through OpenSSL, which sends without
  // MSG_NOSIGNAL).
  std::signal(SIGPIPE, SIG_IGN);

  mallopt(M_MMAP_THRESHOLD, kMallocMmapThreshold);
  // The system's absl is built with deadlock detection on: it records every lock the gRPC core
  // takes in a graph, a few per cent of each call's CPU. A debugging aid, not needed to serve.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  std::string loaded;
  if (int status = LoadConfiguration(options, loaded)) return status;
  if (int status = UseFileRoot(options.fileRoot)) return status;
  if (int status = UseNetconfSettings()) return status;
  EchoRestartEvents();

  grpc_init();
  CheckExtensionService();
  LogManager::InitLibGrpcTrace();
  ProtoDescManager* registry = ProtoDescManager::GetInstance();
  if (registry->Init() != 0) {
    std::fprintf(stderr, "kwmd: the package registry could not be created\n");
    return 1;
  }
  ReportLoadFailures(*registry);
  std::vector<package_summary> packages = ServedPackages(*registry);
  WarnAboutUnreachableDaemons(packages);

  EventLoop events;
  if (!events.Start()) {
    std::fprintf(stderr, "kwmd: the event context could not be created\n");
    return 1;
  }
  // Watching before a server accepts: every channel a session opens is filed with it.
  if (!StartConnectivityWatcher(ConnectivityManager::GetInstance())) {
    std::fprintf(stderr, "kwmd: the connectivity watcher could not be started\n");
    return 1;
  }

  // A server that fails for good ends kwmd: a daemon that serves nothing more must not look
  // alive.
  std::atomic<bool> serveFailed{false};
  kwmd::ThriftServerStarter::Options thriftOptions;
  const std::string packageText = DescribePackages(packages);
  thriftOptions.announce = [&packageText](const KwmThriftServer& server, unsigned sessions) {
    AnnounceThriftServer(server, sessions, packageText);
  };
  thriftOptions.serveFailed = [&serveFailed](const std::string& failure) {
    std::fprintf(stderr, "kwmd: cannot accept connections any more: %s\n", failure.c_str());
    std::fflush(stderr);
    serveFailed = true;
    kill(getpid(), SIGTERM);
  };
  kwmd::ThriftServerStarter thrift(thriftOptions);
  kwmd::GrpcServerStarter grpc(AnnounceGrpcServer);
  platform::SetServerStarters([&grpc] { return grpc.Start(); }, [&thrift] { return thrift.Start(); });
  ApplyConfiguration();

  int signal = 0;
  while (sigwait(&signals, &signal) == 0 && signal == SIGHUP) Reload(options, loaded);

  const auto stopDeadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(kStopGraceSeconds);
  // No login waits on its helper: every helper's group is killed, and none is started again.
  kwmd::EndHelperLogins();
  // A stop ends every connection at once, except one whose pool thread waits for a service
  // daemon's answer (calls have no deadline): a hung service daemon must not keep kwmd alive.
  const bool grpcEnded = grpc.StopForExit(stopDeadline);
  const bool thriftEnded = grpcEnded && thrift.StopForExit(stopDeadline);
  if (!thriftEnded) {
    std::fprintf(stderr, "kwmd: %s %d s after the stop; exiting without them\n",
                 StillWaiting(grpcEnded ? "Thrift" : "gRPC").c_str(), kStopGraceSeconds);
    std::fflush(nullptr);
    _exit(1);
  }
  if (!StopConnectivityWatcher(stopDeadline)) {
    std::fprintf(stderr, "kwmd: channels still watched %d s after the stop; exiting without them\n",
                 kStopGraceSeconds);
    std::fflush(nullptr);
    _exit(1);
  }

  // Every connection has ended and released its session: the rest can go.
  platform::SetServerStarters(nullptr, nullptr);
  thrift.Release();
  grpc.Release();
  KThriftServerLib::DestroyServerProcessor();
  ProtoDescManager::ResetInstance();
  // grpc_shutdown() would leave gRPC's own threads to a clean-up thread still running when main
  // returns; the blocking form has joined them.
  grpc_shutdown_blocking();
  std::fprintf(stderr, "kwmd: stopped\n");
  return serveFailed ? 1 : 0;
}
