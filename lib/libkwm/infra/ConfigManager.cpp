#include "libkwm/infra/ConfigManager.h"

#include <errno.h>
#include <string.h>
#include <thrift/server/TThreadPoolServer.h>
#include <unistd.h>

#include <cstdio>
#include <new>

#include "libkwm/infra/ClientManager.h"
#include "libkwm/infra/GrpcInfoManager.h"
#include "libkwm/infra/LogManager.h"
#include "platform/Assert.h"
#include "platform/ConfigDb.h"
#include "platform/ProductInfo.h"
#include "platform/ServerControl.h"
#include "platform/SystemLog.h"

ConfigManager* ConfigManager::instance_ = nullptr;

namespace {

using Calvory::Tav::Handle;

LogManager* Log() { return LogManager::GetInstance(); }

std::mutex& InstanceLock() {
  static std::mutex lock;
  return lock;
}

// Numeric ids inside the server objects.
constexpr uint8_t kClearTextId = 2;
constexpr uint8_t kSslId = 3;
constexpr uint8_t kAddressId = 1;
constexpr uint8_t kPortId = 2;
constexpr uint8_t kCertificatesId = 3;
constexpr uint8_t kSessionsId = 4;
constexpr uint8_t kSkipAuthenticationId = 5;
constexpr uint8_t kCompressionId = 6;
constexpr uint8_t kScriptId = 7;
constexpr uint8_t kRetryCountId = 8;
constexpr uint8_t kRetryIntervalId = 9;
constexpr uint8_t kBufferSizeId = 10;

constexpr uint16_t kPlatformId = 169;

const char* kServicePath[] = {"system", "services", "extension-service", nullptr};
const char* kGrpcPath[] = {"system",           "services", "extension-service",
                           "request-response", "grpc",     nullptr};
const char* kThriftPath[] = {"system",           "services", "extension-service",
                             "request-response", "thrift",   nullptr};

const char kRestartTag[] = "KWM_RESTART_ON_CONFIG_CHANGE";

void RestartEvent(const char* text) {
  logging_event(1, kRestartTag, nullptr, "%s: %s", kRestartTag, text);
}

// Ends the process at once: the servers' threads still run, so no exit handler or static
// destructor may run under them. What was traced and printed is flushed first.
[[noreturn]] void EndProcess(int status) {
  std::fflush(nullptr);
  _exit(status);
}

// A start or restart that failed: the event, the trace with the reason, status 1.
[[noreturn]] void FailedStart(const char* who, const char* event, const char* server, int error) {
  RestartEvent(event);
  Log()->TraceConfig("%s: %s server failed to start due to %s, KWM will be restarted", who, server,
                     strerror(error));
  EndProcess(1);
}

bool ReadAddress(const Handle& object, Calvory::InetAddress& host, bool& ipv6) {
  if (object.getAttribute(kAddressId, host, false)) {
    ipv6 = false;
    return true;
  }
  ipv6 = object.getAttribute(kAddressId, host, true);
  return ipv6;
}

}  // namespace

ConfigManager* ConfigManager::GetInstance() {
  std::lock_guard<std::mutex> hold(InstanceLock());
  if (instance_ == nullptr) instance_ = new ConfigManager();
  return instance_;
}

ConfigManager* ConfigManager::ExistingInstance() {
  std::lock_guard<std::mutex> hold(InstanceLock());
  return instance_;
}

void ConfigManager::ResetInstanceForTesting() {
  std::lock_guard<std::mutex> hold(InstanceLock());
  delete instance_;
  instance_ = nullptr;
}

ConfigManager::ConfigManager() : thrift_host_(std::string("0.0.0.0")) {
  grpc_info_manager_ = new (std::nothrow) GrpcInfoManager();
  if (grpc_info_manager_ == nullptr) {
    Log()->TraceConfig("Grpc Info Manager Creation failed");
    KWM_ASSERT(grpc_info_manager_ != nullptr);
  }
}

ConfigManager::~ConfigManager() { delete grpc_info_manager_; }

void ConfigManager::CheckConfig() {
  platform::HeldObject service(kServicePath);
  if (service) return;
  Log()->TraceConfig("%s:%s", "CheckConfig",
                     "system services extension-service is not configured. KWM will exit");
  EndProcess(0);
}

void ConfigManager::ReadListener(Server server, const Handle& object, unsigned defaultPort,
                                 ServerSettings& s, bool& ipv6) {
  const char* who = server == Server::kGrpc ? "readGrpcConfig" : "readThriftConfig";
  const char* name = server == Server::kGrpc ? "grpc" : "Thrift";
  Handle clearText = object.getObject(kClearTextId, false);
  Handle ssl = object.getObject(kSslId, false);
  ipv6 = false;
  if (!clearText.isNull()) {
    Log()->TraceConfig("%s:%s clear-text server knob is configured", who, name);
    ReadAddress(clearText, s.host, ipv6);
    clearText.getAttribute(kPortId, s.port);
    s.ssl = false;
  } else if (!ssl.isNull()) {
    Log()->TraceConfig("%s:%s SSL server knob is configured", who, name);
    ReadAddress(ssl, s.host, ipv6);
    ssl.getAttribute(kPortId, s.port);
    Handle certs = ssl.getObject(kCertificatesId, false);
    for (Handle cert = certs.getFirstSubObject(); !cert.isNull();
         cert = certs.getNextSubObject(cert)) {
      std::string value;
      cert.getAttribute("value", value);
      Log()->TraceConfig("certificate is %s", value.c_str());
      s.certs.push_back(value);
    }
    s.ssl = true;
  } else {
    Log()->TraceConfig("%s:Intializing to default config for %s clear-text server", who,
                       server == Server::kGrpc ? "grpc" : "thrift");
    s.host = Calvory::InetAddress(std::string("0.0.0.0"));
    s.port = defaultPort;
    s.ssl = false;
  }
}

// ---------------------------------------------------------------------------------------------
// gRPC

ConfigManager::Status ConfigManager::readGrpcConfig() {
  const char* who = "readGrpcConfig";
  std::lock_guard<std::mutex> reading(readLock_);
  ServerSettings s;
  bool running;
  {
    std::lock_guard<std::mutex> hold(lock_);
    s.host = grpc_host_;
    s.port = grpc_port_;
    running = grpc_config_running_;
  }
  Log()->TraceConfig("%s:%s", who, "inside ConfigManager::readGrpcConfig");
  platform::HeldObject grpc(kGrpcPath);
  if (!grpc) {
    Log()->TraceConfig("%s:%s", who, "request-response grpc is not configured");
    if (!running) return Status(0);
    ApplyGrpc(s, false);
    return Status(0);
  }
  Handle object(grpc.get());
  bool ipv6 = false;
  ReadListener(Server::kGrpc, object, 32767, s, ipv6);
  char toggle = 0;
  object.getAttribute(kSessionsId, s.sessions);
  s.skip = object.getToggle(kSkipAuthenticationId, toggle);
  object.getAttribute(kRetryCountId, s.retryCount);
  object.getAttribute(kRetryIntervalId, s.retryInterval);
  object.getAttribute(kBufferSizeId, s.bufferSize);
  object.getAttribute(kCompressionId, s.compression);

  std::string oldCompression;
  bool changed;
  {
    std::lock_guard<std::mutex> hold(lock_);
    grpc_host_ipv6_ = ipv6;
    oldCompression = grpc_compression_;
    grpc_compression_ = s.compression;
    changed = !grpc_config_running_ || s.host != grpc_host_ || s.port != grpc_port_ ||
              s.sessions != grpc_max_sessions_ || s.ssl != grpc_ssl_enabled_ || !grpc_enabled_ ||
              s.skip != grpc_skip_authentication_ ||
              s.bufferSize != grpc_socket_send_buffer_size_ || s.retryCount != grpc_retry_count_ ||
              s.retryInterval != grpc_retry_interval_;
  }
  if (oldCompression != s.compression) {
    Log()->TraceConfig("Compression request changed from [%s] to [%s]", oldCompression.c_str(),
                       s.compression.c_str());
  }
  if (!changed) {
    Log()->TraceConfig("%s:%s", who, "request-response grpc is unchanged");
    return Status(0);
  }
  ApplyGrpc(s, true);
  return Status(0);
}

void ConfigManager::StoreGrpcLocked(const ServerSettings& s, bool enabled) {
  grpc_host_ = s.host;
  grpc_port_ = s.port;
  grpc_max_sessions_ = s.sessions;
  grpc_cert_list_ = s.certs;
  grpc_ssl_enabled_ = s.ssl;
  grpc_enabled_ = enabled;
  grpc_max_threads_ = grpc_max_sessions_;
  grpc_skip_authentication_ = s.skip;
  grpc_socket_send_buffer_size_ = s.bufferSize;
  grpc_retry_count_ = s.retryCount;
  grpc_retry_interval_ = s.retryInterval;
}

void ConfigManager::ApplyGrpc(ServerSettings& s, bool enabled) {
  const char* who = "readGrpcConfig";
  bool running;
  {
    std::lock_guard<std::mutex> hold(lock_);
    running = grpc_config_running_;
  }
  if (!running) {
    Log()->TraceConfig("Starting Grpc server");
    {
      std::lock_guard<std::mutex> hold(lock_);
      grpc_server_ = nullptr;
      grpc_server_thread_ = nullptr;
      StoreGrpcLocked(s, enabled);
    }
    if (kwm_grpc_start_accept_thread() != 0) {
      FailedStart(who, "Grpc server failed to start, KWM will be restarted", "Grpc", errno);
    }
    {
      std::lock_guard<std::mutex> hold(lock_);
      grpc_config_running_ = true;
    }
    Log()->TraceConfig("Grpc server started successfully");
    TraceGrpcSummary();
    return;
  }

  if (enabled) RestartEvent("Grpc Server will restart for config changes to take effect");
  ServerSettings old;
  bool oldEnabled;
  {
    std::lock_guard<std::mutex> hold(lock_);
    old.host = grpc_host_;
    old.port = grpc_port_;
    old.sessions = grpc_max_sessions_;
    old.ssl = grpc_ssl_enabled_;
    old.skip = grpc_skip_authentication_;
    old.bufferSize = grpc_socket_send_buffer_size_;
    old.retryCount = grpc_retry_count_;
    old.retryInterval = grpc_retry_interval_;
    oldEnabled = grpc_enabled_;
  }
  Log()->TraceConfig(
      "%s Restarting Grpc server as there is a change in parameters Old/new: address: %s/%s, "
      "port: %d/%d, session: %d/%d, SSL enabled: %d/%d, skip-authentication: %d/%d, buffer "
      "size: %d/%d, retry_count: %d/%d, retry_interval: %d/%d, RequestResponse grpc knob "
      "status: %d/%d",
      who, old.host.toString().c_str(), s.host.toString().c_str(), int(old.port), int(s.port),
      int(old.sessions), int(s.sessions), int(old.ssl), int(s.ssl), int(old.skip), int(s.skip),
      int(old.bufferSize), int(s.bufferSize), int(old.retryCount), int(s.retryCount),
      int(old.retryInterval), int(s.retryInterval), int(oldEnabled), 1);
  KGrpcServer* server;
  pthread_t* thread;
  {
    std::lock_guard<std::mutex> hold(lock_);
    StoreGrpcLocked(s, enabled);
    server = grpc_server_;
    thread = grpc_server_thread_;
  }
  if (server == nullptr || thread == nullptr) {
    RestartEvent("Grpc Server thread id or server object is NULL!!,KWM will be restarted");
    EndProcess(1);
  }
  Log()->TraceConfig("%s Shutting down Grpc server", who);
  server->KGrpcServerStop();
  pthread_join(*thread, nullptr);
  grpc_info_manager_->PurgeClientInfo();
  {
    std::lock_guard<std::mutex> hold(lock_);
    grpc_server_thread_ = nullptr;
    grpc_server_ = nullptr;
  }
  if (enabled) {
    Log()->TraceConfig("%s: Restarting Grpc server with new configuration", who);
    if (kwm_grpc_start_accept_thread() != 0) {
      FailedStart(who, "Grpc server failed to restart, KWM will be restarted", "Grpc", errno);
    }
    Log()->TraceConfig("%s: Grpc server restarted successfully after config change", who);
  } else {
    RestartEvent("Grpc server has been shut down as request-response grpc knob is not present");
    Log()->TraceConfig(
        "%s: Configuration under request-response grpc knob has been removed. Hence the grpc "
        "server has been shut down",
        who);
    std::lock_guard<std::mutex> hold(lock_);
    grpc_config_running_ = false;
  }
  TraceGrpcSummary();
}

void ConfigManager::TraceGrpcSummary() {
  const char* who = "readGrpcConfig";
  std::string host;
  unsigned port, sessions;
  bool ssl, enabled;
  {
    std::lock_guard<std::mutex> hold(lock_);
    enabled = grpc_enabled_;
    host = grpc_host_.toString();
    port = grpc_port_;
    sessions = grpc_max_sessions_;
    ssl = grpc_ssl_enabled_;
  }
  if (!enabled) return;
  Log()->TraceConfig("%s:grpc host address: %s", who, host.c_str());
  Log()->TraceConfig("%s:grpc port: %d", who, int(port));
  Log()->TraceConfig("%s:grpc sessions: %d", who, int(sessions));
  Log()->TraceConfig("%s:grpc ssl enabled: %d", who, int(ssl));
}

// ---------------------------------------------------------------------------------------------
// Thrift

ConfigManager::Status ConfigManager::readThriftConfig(int unused) {
  (void)unused;
  const char* who = "readThriftConfig";
  std::lock_guard<std::mutex> reading(readLock_);
  ServerSettings s;
  bool running;
  {
    std::lock_guard<std::mutex> hold(lock_);
    s.host = thrift_host_;
    s.port = thrift_port_;
    running = thrift_config_running_;
  }
  Log()->TraceConfig("%s:%s", who, "inside ConfigManager::readThriftConfig");
  platform::HeldObject thrift(kThriftPath);
  if (!thrift) {
    Log()->TraceConfig("%s:%s", who, "request-response thrift is not configured");
    {
      std::lock_guard<std::mutex> hold(lock_);
      thrift_enabled_ = false;
    }
    if (!running) return Status(0);
    ApplyThrift(s, false);
    return Status(0);
  }
  Handle object(thrift.get());
  bool ipv6 = false;
  ReadListener(Server::kThrift, object, 9090, s, ipv6);
  char toggle = 0;
  object.getAttribute(kSessionsId, s.sessions);
  s.skip = object.getToggle(kSkipAuthenticationId, toggle);
  Handle script = object.getObject(kScriptId, false);
  if (!script.isNull()) {
    Log()->TraceConfig("%s:%s", who, "script knob is present");
    KwmReadServicesList(script.get());
  } else {
    std::lock_guard<std::mutex> hold(lock_);
    python_services_.clear();
  }
  bool changed;
  {
    std::lock_guard<std::mutex> hold(lock_);
    changed = !thrift_config_running_ || s.host != thrift_host_ || s.port != thrift_port_ ||
              s.sessions != thrift_max_sessions_ || s.ssl != thrift_ssl_enabled_ ||
              !thrift_enabled_ || s.skip != thrift_skip_authentication_;
  }
  if (!changed) {
    Log()->TraceConfig("%s:%s", who, "request-response thrift is unchanged");
    return Status(0);
  }
  ApplyThrift(s, true);
  return Status(0);
}

void ConfigManager::StoreThriftLocked(const ServerSettings& s, bool enabled) {
  thrift_host_ = s.host;
  thrift_port_ = s.port;
  thrift_max_sessions_ = s.sessions;
  thrift_cert_list_ = s.certs;
  thrift_ssl_enabled_ = s.ssl;
  thrift_enabled_ = enabled;
  thrift_max_threads_ = thrift_max_sessions_;
  thrift_skip_authentication_ = s.skip;
}

void ConfigManager::ApplyThrift(ServerSettings& s, bool enabled) {
  const char* who = "readThriftConfig";
  bool running;
  {
    std::lock_guard<std::mutex> hold(lock_);
    running = thrift_config_running_;
  }
  if (!running) {
    Log()->TraceConfig("Starting the thrift server");
    {
      std::lock_guard<std::mutex> hold(lock_);
      thrift_server_ = nullptr;
      thrift_server_thread_ = nullptr;
      StoreThriftLocked(s, enabled);
    }
    ClientManager::ResetInstance();
    if (kwm_thrift_start_accept_thread() != 0) {
      FailedStart(who, "Thrift server failed to start, KWM will be restarted", "Thrift", errno);
    }
    {
      std::lock_guard<std::mutex> hold(lock_);
      thrift_config_running_ = true;
    }
    Log()->TraceConfig("%s: Thrift server started successfully", who);
    Log()->TraceConfig("%s: thrift_config_running_ is true", who);
    TraceThriftSummary();
    return;
  }

  if (enabled) RestartEvent("Thrift server will restart for config changes to take effect");
  ServerSettings old;
  bool oldEnabled;
  {
    std::lock_guard<std::mutex> hold(lock_);
    old.host = thrift_host_;
    old.port = thrift_port_;
    old.sessions = thrift_max_sessions_;
    old.ssl = thrift_ssl_enabled_;
    old.skip = thrift_skip_authentication_;
    oldEnabled = thrift_enabled_;
  }
  Log()->TraceConfig(
      "%s: Restarting Thrift server as thereis a change in parameters Old/new: address: %s/%s, "
      "port: %d/%d, session: %d/%d, SSL enabled: %d/%d, skip-authentication: %d/%d, "
      "RequestResponse thrift knob status: %d/%d",
      who, old.host.toString().c_str(), s.host.toString().c_str(), int(old.port), int(s.port),
      int(old.sessions), int(s.sessions), int(old.ssl), int(s.ssl), int(old.skip), int(s.skip),
      int(oldEnabled), 1);
  apache::thrift::server::TThreadPoolServer* server;
  pthread_t* thread;
  {
    std::lock_guard<std::mutex> hold(lock_);
    StoreThriftLocked(s, enabled);
    server = thrift_server_;
    thread = thrift_server_thread_;
  }
  if (server == nullptr || thread == nullptr) {
    RestartEvent("Thrift Server thread id or server object is NULL!!,KWM will be restarted");
    EndProcess(1);
  }
  Log()->TraceConfig("%s Shutting down Thrift server", who);
  server->stop();
  pthread_join(*thread, nullptr);
  {
    std::lock_guard<std::mutex> hold(lock_);
    thrift_server_ = nullptr;
    thrift_server_thread_ = nullptr;
  }
  ClientManager::ResetInstance();
  if (enabled) {
    Log()->TraceConfig("%s: Restarting Thrift server with new configuration", who);
    if (kwm_thrift_start_accept_thread() != 0) {
      FailedStart(who, "Thrift server failed to restart, KWM will be restarted", "Thrift", errno);
    }
    Log()->TraceConfig("%s: Thrift server restarted successfully after config change", who);
  } else {
    RestartEvent("Thrift server has been shut down as request-response thrift knob is not present");
    Log()->TraceConfig(
        "%s: Configuration under request-response thrift knob has been removed. Hence the thrift "
        "server has been shut down",
        who);
    {
      std::lock_guard<std::mutex> hold(lock_);
      thrift_config_running_ = false;
    }
    Log()->TraceConfig("thrift_config_running_ set to false");
  }
  TraceThriftSummary();
}

void ConfigManager::TraceThriftSummary() {
  const char* who = "readThriftConfig";
  std::string host;
  unsigned port, sessions;
  bool ssl, enabled;
  {
    std::lock_guard<std::mutex> hold(lock_);
    enabled = thrift_enabled_;
    host = thrift_host_.toString();
    port = thrift_port_;
    sessions = thrift_max_sessions_;
    ssl = thrift_ssl_enabled_;
  }
  if (!enabled) return;
  Log()->TraceConfig("%s: thrift host address: %s", who, host.c_str());
  Log()->TraceConfig("%s: thrift port: %d", who, int(port));
  Log()->TraceConfig("%s: thrift sessions: %d", who, int(sessions));
  Log()->TraceConfig("%s: thrift ssl enabled: %d", who, int(ssl));
}

int ConfigManager::KwmReadServicesList(const orvex::cfgdb_object_s* script) {
  const char* who = "KwmReadServicesList";
  {
    std::lock_guard<std::mutex> hold(lock_);
    python_services_.clear();
  }
  tav_object_t* file = nullptr;
  if (!tav_get_object_by_name(script, "file", &file, 0)) return 1;
  std::vector<std::string> names;
  tav_object_t* element = nullptr;
  while (cfgdb_access_visit_container(file, &element, 0)) {
    cfgdb_access_attribute_s attribute;
    if (cfgdb_access_attribute_by_name(element, "script-name", &attribute)) {
      char buffer[1024];
      if (cfgdb_access_attribute_string(buffer, sizeof buffer, &attribute) >= 0) {
        names.emplace_back(buffer);
        Log()->TraceConfig("%s: script file name: %s", who, buffer);
      }
    }
    cfgdb_access_attribute_invalidate(&attribute);
  }
  if (element != nullptr) cfgdb_access_release(element);
  std::lock_guard<std::mutex> hold(lock_);
  python_services_ = std::move(names);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Accessors

std::string ConfigManager::GetGrpcHost() {
  std::string host;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // By the stored address's family: a later read without an address keeps an IPv6 host.
    host =
        grpc_host_.family() == AF_INET6 ? "[" + grpc_host_.toString() + "]" : grpc_host_.toString();
  }
  Log()->TraceConfig("%s: Grpc Host is %s", "GetGrpcHost", host.c_str());
  return host;
}

std::string ConfigManager::GetGrpcPort() {
  char text[16] = {};
  std::lock_guard<std::mutex> hold(lock_);
  std::snprintf(text, sizeof text, "%u", grpc_port_);
  return text;
}

std::string ConfigManager::GetThriftHost() {
  std::lock_guard<std::mutex> hold(lock_);
  return thrift_host_.toString();
}

#define KWM_LOCKED_GETTER(type, name, member) \
  type ConfigManager::name() {                \
    std::lock_guard<std::mutex> hold(lock_);  \
    return member;                            \
  }

KWM_LOCKED_GETTER(std::string, GetGrpcCompression, grpc_compression_)
KWM_LOCKED_GETTER(std::vector<std::string>, GetGrpcCertList, grpc_cert_list_)
KWM_LOCKED_GETTER(std::vector<std::string>, GetThriftCertList, thrift_cert_list_)
KWM_LOCKED_GETTER(std::vector<std::string>, GetPythonServices, python_services_)
KWM_LOCKED_GETTER(unsigned, GetGrpcMaxThreads, grpc_max_threads_)
KWM_LOCKED_GETTER(bool, GetGrpcSSLEnabled, grpc_ssl_enabled_)
KWM_LOCKED_GETTER(bool, GetGrpcEnabled, grpc_enabled_)
KWM_LOCKED_GETTER(bool, GetGrpcConfigRunning, grpc_config_running_)
KWM_LOCKED_GETTER(bool, GetGrpcSkipAuthentication, grpc_skip_authentication_)
KWM_LOCKED_GETTER(unsigned, GetGrpcSocketSendBufferSize, grpc_socket_send_buffer_size_)
KWM_LOCKED_GETTER(unsigned, GetGrpcRetryCount, grpc_retry_count_)
KWM_LOCKED_GETTER(unsigned, GetGrpcRetryInterval, grpc_retry_interval_)
KWM_LOCKED_GETTER(unsigned, GetThriftPort, thrift_port_)
KWM_LOCKED_GETTER(unsigned, GetThriftMaxThreads, thrift_max_threads_)
KWM_LOCKED_GETTER(bool, GetThriftSSLEnabled, thrift_ssl_enabled_)
KWM_LOCKED_GETTER(bool, GetThriftPythonExtensionSupport, thrift_python_extension_support_)
KWM_LOCKED_GETTER(bool, GetThriftEnabled, thrift_enabled_)
KWM_LOCKED_GETTER(bool, GetThriftConfigRunning, thrift_config_running_)
KWM_LOCKED_GETTER(bool, GetThriftSkipAuthentication, thrift_skip_authentication_)

#undef KWM_LOCKED_GETTER

bool ConfigManager::GetPlatformType() {
  product_info_s* record = product_infop != nullptr ? product_infop : product_info_data();
  return record != nullptr && record->platform_id == kPlatformId;
}

void ConfigManager::SetGrpcServer(KGrpcServer* server) {
  std::lock_guard<std::mutex> hold(lock_);
  grpc_server_ = server;
}

void ConfigManager::SetGrpcServerThread(pthread_t* thread) {
  std::lock_guard<std::mutex> hold(lock_);
  grpc_server_thread_ = thread;
}

void ConfigManager::SetThriftServer(apache::thrift::server::TThreadPoolServer* server) {
  std::lock_guard<std::mutex> hold(lock_);
  thrift_server_ = server;
}

void ConfigManager::SetThriftServerThread(pthread_t* thread) {
  std::lock_guard<std::mutex> hold(lock_);
  thrift_server_thread_ = thread;
}
