// The settings of the daemon's two servers (gRPC and Thrift), read from the configuration
// database, and their lifecycle: each read compares the new settings with the stored ones and
// leaves the server alone, restarts it or shuts it down through the daemon's server control
// (platform/ServerControl.h). It also owns the registry of outside gRPC clients.
//
// A process-wide singleton, never destroyed. Threads: the daemon's configuration thread runs
// CheckConfig and the two reads (one read at a time, never on a server's own thread: a restart
// joins that thread); the servers, the gRPC proxy and the connectivity watcher read the
// accessors at any time. lock_ is a leaf lock over every setting and recorded server: nothing is
// traced, started, stopped or joined while it is held, and copies of texts and lists are taken
// under it, so no reader sees a value half replaced.
//
// A server that cannot be started or restarted, or a restart without a recorded server or
// thread, ends the process with status 1 after a system-log event; a missing extension service
// ends it with status 0. The trace and standard streams are flushed first, then the process
// ends at once (_exit): the servers' threads still run.
#pragma once

#include <pthread.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/ConfigDb.h"
#include "platform/InetAddress.h"
#include "platform/TavHandle.h"

class GrpcInfoManager;
class KGrpcServer;
namespace apache {
namespace thrift {
namespace server {
class TThreadPoolServer;
}  // namespace server
}  // namespace thrift
}  // namespace apache

class ConfigManager {
 public:
  typedef Calvory::StatusTemplate<1, 3, Calvory::Tav::StatusStruct> Status;

  // The instance, created on first use (with the gRPC client registry).
  static ConfigManager* GetInstance();
  // The instance when it was created, else NULL; creates nothing.
  static ConfigManager* ExistingInstance();
  // For tests: deletes the instance and its registry. Only while no server runs.
  static void ResetInstanceForTesting();

  // Ends the process (status 0) when the extension service is not configured.
  void CheckConfig();
  // Read the server's settings and start, restart or shut it down. Always code 0.
  Status readGrpcConfig();
  Status readThriftConfig(int unused);
  // Fills the script list from the script object's "file" list; 1 when it has none.
  int KwmReadServicesList(const orvex::cfgdb_object_s* script);

  // The gRPC address as text, in brackets when it is an IPv6 address.
  std::string GetGrpcHost();
  std::string GetGrpcPort();
  std::string GetThriftHost();  // never bracketed
  std::string GetGrpcCompression();
  std::vector<std::string> GetGrpcCertList();
  std::vector<std::string> GetThriftCertList();
  std::vector<std::string> GetPythonServices();  // a copy
  // Whether the platform's product record names platform 169.
  bool GetPlatformType();
  GrpcInfoManager* GetGrpcInfoManager() const { return grpc_info_manager_; }

  void SetGrpcServer(KGrpcServer* server);
  void SetGrpcServerThread(pthread_t* thread);
  void SetThriftServer(apache::thrift::server::TThreadPoolServer* server);
  void SetThriftServerThread(pthread_t* thread);

  unsigned GetGrpcMaxThreads();
  bool GetGrpcSSLEnabled();
  bool GetGrpcEnabled();
  bool GetGrpcConfigRunning();
  bool GetGrpcSkipAuthentication();
  unsigned GetGrpcSocketSendBufferSize();
  unsigned GetGrpcRetryCount();
  unsigned GetGrpcRetryInterval();
  unsigned GetThriftPort();
  unsigned GetThriftMaxThreads();
  bool GetThriftSSLEnabled();
  bool GetThriftPythonExtensionSupport();
  bool GetThriftEnabled();
  bool GetThriftConfigRunning();
  bool GetThriftSkipAuthentication();

 private:
  ConfigManager();
  ~ConfigManager();

  // One server's settings as a read builds them.
  struct ServerSettings {
    Calvory::InetAddress host;
    unsigned port = 0;
    unsigned sessions = 0;
    std::vector<std::string> certs;
    bool ssl = false;
    bool skip = false;
    unsigned bufferSize = 0;  // gRPC only, as are the three below
    unsigned retryCount = 0;
    unsigned retryInterval = 0;
    std::string compression;
  };
  // Whether the object below request-response is a gRPC server's (attributes 6, 8 to 10).
  enum class Server { kGrpc, kThrift };

  // The clear-text (or else SSL) object's address, port and certificates into `s`; the
  // defaults when neither is configured. `ipv6` := whether the address read was IPv6.
  void ReadListener(Server server, const Calvory::Tav::Handle& object, unsigned defaultPort,
                    ServerSettings& s, bool& ipv6);
  void ApplyGrpc(ServerSettings& s, bool enabled);
  void ApplyThrift(ServerSettings& s, bool enabled);
  void StoreGrpcLocked(const ServerSettings& s, bool enabled);
  void StoreThriftLocked(const ServerSettings& s, bool enabled);
  void TraceGrpcSummary();
  void TraceThriftSummary();

  static ConfigManager* instance_;  // guarded by the creation lock of GetInstance

  mutable std::mutex lock_;  // leaf lock; guards every member below except the registry
  std::mutex readLock_;      // one read at a time; held across starts, stops and joins

  Calvory::InetAddress grpc_host_;
  unsigned grpc_port_ = 32767;
  unsigned grpc_max_threads_ = 5;
  unsigned grpc_max_sessions_ = 5;
  std::vector<std::string> grpc_cert_list_;
  bool grpc_ssl_enabled_ = false;
  bool grpc_config_running_ = false;
  bool grpc_enabled_ = false;
  bool grpc_host_ipv6_ = false;  // the last address read was IPv6 (brackets follow grpc_host_)
  bool grpc_skip_authentication_ = false;
  unsigned grpc_socket_send_buffer_size_ = 1048576;
  unsigned grpc_retry_count_ = 5;
  unsigned grpc_retry_interval_ = 1;
  std::string grpc_compression_;
  pthread_t* grpc_server_thread_ = nullptr;  // the daemon's, not owned
  GrpcInfoManager* grpc_info_manager_;       // owned; set once by the constructor
  KGrpcServer* grpc_server_ = nullptr;       // the daemon's, not owned
  Calvory::InetAddress thrift_host_;
  unsigned thrift_port_ = 9090;
  unsigned thrift_max_threads_ = 5;
  unsigned thrift_max_sessions_ = 5;
  std::vector<std::string> thrift_cert_list_;
  bool thrift_ssl_enabled_ = false;
  bool thrift_python_extension_support_ = true;
  bool thrift_config_running_ = false;
  bool thrift_enabled_ = false;
  bool thrift_skip_authentication_ = false;
  pthread_t* thrift_server_thread_ = nullptr;  // the daemon's, not owned
  std::vector<std::string> python_services_;
  apache::thrift::server::TThreadPoolServer* thrift_server_ = nullptr;  // the daemon's
};
