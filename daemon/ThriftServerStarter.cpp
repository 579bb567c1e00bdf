#include "daemon/ThriftServerStarter.h"

#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include "daemon/DaemonConfig.h"
#include "daemon/GenericThriftProcessor.h"
#include "daemon/GrpcServerStarter.h"
#include "libkwm/infra/ConfigManager.h"
#include "libkwm/infra/KThriftServerLib.h"
#include "libkwm/infra/LogManager.h"

namespace kwmd {

namespace {

// The pool of a server whose sessions are not configured (0 threads would serve nothing).
constexpr unsigned kInitialSessions = 5;

}  // namespace

ThriftServerStarter::ThriftServerStarter(Options options) : options_(std::move(options)) {}

ThriftServerStarter::~ThriftServerStarter() { Release(); }

int ThriftServerStarter::Start() {
  const char* who = "kwm_thrift_start_accept_thread";
  ConfigManager* config = ConfigManager::GetInstance();
  // What the last start made has ended: the configuration manager stopped and joined it.
  if (thread_ && !thread_->WaitEnded(std::chrono::steady_clock::now())) {
    LogManager::GetInstance()->TraceConfig("%s: the last Thrift server still runs; kept", who);
    server_.release();
    thread_.release();
  }
  server_.reset();
  thread_.reset();
  ClientManager* manager = ClientManager::GetInstance();
  if (manager_ != nullptr && manager_ != manager) delete manager_;
  manager_ = manager;
  manager->RegisterTamdGatewayHandler(reinterpret_cast<void*>(options_.tamdGatewayHandler));
  manager->RegisterVosdCloseSession(reinterpret_cast<void*>(options_.vosdCloseSession));

  unsigned sessions = config->GetThriftMaxThreads();
  if (sessions == 0) {
    LogManager::GetInstance()->TraceConfig("%s: no Thrift sessions configured; serving %u", who,
                                           kInitialSessions);
    sessions = kInitialSessions;
  }
  ThriftConnectionLimits limits;
  std::string err;
  ReadConnectionLimits(limits, err);  // checked when the configuration was loaded
  KThriftServerLib::SetServerProcessor(
      std::make_shared<GenericThriftProcessor>(static_cast<uint32_t>(limits.maxMessageBytes)));
  std::vector<platform::Certificate> certificates;
  if (config->GetThriftSSLEnabled() &&
      !FindCertificates("Thrift", config->GetThriftCertList(), certificates)) {
    return -1;
  }
  std::unique_ptr<KwmThriftServer> server;
  try {
    server = std::make_unique<KwmThriftServer>(
        config->GetThriftHost(), static_cast<int>(config->GetThriftPort()),
        static_cast<int>(sessions), limits, certificates.empty() ? nullptr : &certificates[0]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kwmd: the Thrift SSL server cannot start: %s\n", e.what());
    std::fflush(stderr);
    errno = EINVAL;
    return -1;
  }
  auto thread = std::make_unique<ServerThread>("Thrift");
  ServerThread* stopped = thread.get();
  server->SetStopHook([stopped] { stopped->ArmStopBound(); });
  server->SetAcceptFailureHandler(options_.serveFailed);
  int error = 0;
  if (!server->Listen(err, error)) {
    std::fprintf(stderr, "kwmd: %s\n", err.c_str());
    std::fflush(stderr);
    errno = error;
    return -1;
  }
  KwmThriftServer* serving = server.get();
  std::function<void(const std::string&)> failed = options_.serveFailed;
  if (!thread->Start([serving, failed] {
        try {
          serving->Serve();
        } catch (const std::exception& e) {
          if (failed) failed(std::string("the Thrift server failed: ") + e.what());
        }
      })) {
    return -1;
  }
  config->SetThriftServer(server->PoolServer());
  config->SetThriftServerThread(thread->Id());
  server_ = std::move(server);
  thread_ = std::move(thread);
  if (options_.announce) options_.announce(*server_, sessions);
  return 0;
}

bool ThriftServerStarter::StopForExit(std::chrono::steady_clock::time_point deadline) {
  // A server that the configuration manager shut down was joined by it already.
  if (!server_ || !ConfigManager::GetInstance()->GetThriftConfigRunning()) return true;
  server_->Stop();
  if (!thread_->WaitEnded(deadline)) return false;
  pthread_join(*thread_->Id(), nullptr);
  return true;
}

void ThriftServerStarter::Release() {
  server_.reset();
  thread_.reset();
  if (manager_ != nullptr) {
    ClientManager::ResetInstance();  // the instance is manager_, or was forgotten already
    delete manager_;
    manager_ = nullptr;
  }
}

}  // namespace kwmd
