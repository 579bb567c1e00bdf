#include "daemon/GrpcServerStarter.h"

#include <cerrno>
#include <cstdio>
#include <thread>
#include <utility>

#include "daemon/DaemonConfig.h"
#include "libkwm/infra/ConfigManager.h"
#include "libkwm/infra/GrpcInfoManager.h"
#include "libkwm/infra/LogManager.h"

namespace kwmd {

bool FindCertificates(const char* server, const std::vector<std::string>& names,
                      std::vector<platform::Certificate>& certificates) {
  std::string err = names.empty() ? "no certificate is configured" : "";
  for (const std::string& name : names) {
    platform::Certificate certificate;
    if (!platform::FindCertificate(name, certificate, err)) break;
    certificates.push_back(std::move(certificate));
  }
  if (certificates.size() == names.size() && !names.empty()) return true;
  std::fprintf(stderr, "kwmd: the %s SSL server cannot start: %s\n", server, err.c_str());
  std::fflush(stderr);
  errno = ENOENT;
  return false;
}

GrpcServerStarter::GrpcServerStarter(std::function<void(const KwmGrpcServer&)> announce)
    : announce_(std::move(announce)) {}

GrpcServerStarter::~GrpcServerStarter() { Release(); }

std::unique_ptr<KwmGrpcServer> GrpcServerStarter::MakeServer(ServerThread& thread) {
  auto server = std::make_unique<KwmGrpcServer>();
  ServerThread* stopped = &thread;
  server->SetStopHook([stopped] { stopped->ArmStopBound(); });
  server->SetProxySettings({MaxMessageBytes()});
  // Checked when the configuration was loaded: a bad value never gets this far.
  GrpcServerLimits limits;
  std::string ignored;
  ReadGrpcServerLimits(limits, ignored);
  server->SetLimits(limits);
  return server;
}

int GrpcServerStarter::Start() {
  ConfigManager* config = ConfigManager::GetInstance();
  // What the last start made has ended: the configuration manager stopped and joined it.
  if (thread_ && !thread_->WaitEnded(std::chrono::steady_clock::now())) {
    LogManager::GetInstance()->TraceConfig("%s: the last gRPC server still runs; kept",
                                           "kwm_grpc_start_accept_thread");
    server_.release();
    thread_.release();
  }
  server_.reset();
  thread_.reset();
  std::vector<platform::Certificate> certificates;
  if (config->GetGrpcSSLEnabled() &&
      !FindCertificates("gRPC", config->GetGrpcCertList(), certificates)) {
    return -1;
  }
  // A port still held (the old server's socket, just after a restart) is tried again
  // retry-count more times, retry-interval seconds apart.
  const unsigned retries = config->GetGrpcRetryCount();
  std::unique_ptr<KwmGrpcServer> server;
  auto thread = std::make_unique<ServerThread>("Grpc");
  for (unsigned attempt = 0;; ++attempt) {
    server = MakeServer(*thread);
    std::string err;
    int error = 0;
    if (server->Listen(config->GetGrpcHost(), config->GetGrpcPort(), certificates, err, error)) {
      break;
    }
    if (error != EADDRINUSE || attempt >= retries) {
      std::fprintf(stderr, "kwmd: %s\n", err.c_str());
      std::fflush(stderr);
      errno = error;
      return -1;
    }
    LogManager::GetInstance()->TraceConfig("%s: %s; trying again in %u s (%u of %u)",
                                           "kwm_grpc_start_accept_thread", err.c_str(),
                                           config->GetGrpcRetryInterval(), attempt + 1, retries);
    std::this_thread::sleep_for(std::chrono::seconds(config->GetGrpcRetryInterval()));
  }
  KwmGrpcServer* serving = server.get();
  if (!thread->Start([serving] { serving->Serve(); })) {
    const int error = errno;
    server->KGrpcServerStop();
    errno = error;
    return -1;
  }
  config->SetGrpcServer(server.get());
  config->SetGrpcServerThread(thread->Id());
  server_ = std::move(server);
  thread_ = std::move(thread);
  if (announce_) announce_(*server_);
  return 0;
}

bool GrpcServerStarter::StopForExit(std::chrono::steady_clock::time_point deadline) {
  ConfigManager* config = ConfigManager::GetInstance();
  // A server that the configuration manager shut down was joined by it already.
  if (!server_ || !config->GetGrpcConfigRunning()) return true;
  server_->KGrpcServerStop();
  if (!thread_->WaitEnded(deadline)) return false;
  pthread_join(*thread_->Id(), nullptr);
  config->GetGrpcInfoManager()->PurgeClientInfo();
  return true;
}

void GrpcServerStarter::Release() {
  server_.reset();
  thread_.reset();
}

}  // namespace kwmd
