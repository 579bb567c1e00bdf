#include "daemon/KwmThriftServer.h"

#include <thrift/concurrency/ThreadFactory.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSSLServerSocket.h>
#include <thrift/transport/TSSLSocket.h>
#include <thrift/transport/TServerSocket.h>
#include <thrift/transport/TTransportException.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <utility>

#include "libkwm/infra/ClientManager.h"
#include "libkwm/infra/ConfigManager.h"
#include "libkwm/infra/KThriftServerLib.h"
#include "libkwm/infra/LogManager.h"
#include "libkwm/infra/ServerBufferedTransport.h"
#include "platform/ChildProcess.h"

using apache::thrift::concurrency::ThreadFactory;
using apache::thrift::concurrency::ThreadManager;
using apache::thrift::protocol::TBinaryProtocolFactory;
using apache::thrift::server::TServerEventHandler;
using apache::thrift::server::TThreadPoolServer;
using apache::thrift::transport::TSSLServerSocket;
using apache::thrift::transport::TSSLSocketFactory;
using apache::thrift::transport::TServerSocket;
using apache::thrift::transport::TTransport;
using apache::thrift::transport::TTransportException;

namespace {

// How long accepting pauses after a failure that passes, so that a full descriptor table is not
// polled in a tight loop while the pending connection waits in the listen queue.
constexpr int kAcceptRetryMs = 100;

// The accept(2) failures that pass, as a server treats them: the descriptor table or the
// kernel's memory is full for now, or the failure belongs to the connection being taken (the
// network errors that Linux passes on from it).
const int kTransientAcceptErrors[] = {EMFILE,      ENFILE,     ENOBUFS,   ENOMEM,    ECONNABORTED,
                                      EPROTO,      EPERM,      EINTR,     ENETDOWN,  ENOPROTOOPT,
                                      EHOSTDOWN,   ENONET,     EHOSTUNREACH, EOPNOTSUPP,
                                      ENETUNREACH, ETIMEDOUT};

// An accept failure as Thrift reports it: its text, whether it is one that passes, whether it
// ends serving (anything but the time-outs and early disconnects that Thrift's server loop
// passes over), and whether it is an interruption: a stop interrupts accepting, but so does a
// byte that anyone holding Thrift's interrupt descriptors writes to them. Thrift gives the
// accept(2) error only as text: "accept(): " and the error's description.
struct AcceptFailure {
  std::string text;
  bool ends = false;
  bool interrupted = false;
  bool transient = false;
};

AcceptFailure DescribeAcceptFailure(const TTransportException& e) {
  AcceptFailure failure;
  failure.text = e.what();
  failure.interrupted = e.getType() == TTransportException::INTERRUPTED;
  failure.ends = e.getType() != TTransportException::TIMED_OUT &&
                 e.getType() != TTransportException::CLIENT_DISCONNECT;
  const bool failed = e.getType() == TTransportException::UNKNOWN;
  for (int error : kTransientAcceptErrors) {
    if (failed &&
        std::string("accept(): ") + apache::thrift::TOutput::strerror_s(error) == failure.text) {
      failure.transient = true;
    }
  }
  return failure;
}

// Thrift's own complaints (a connection that died, an accept that failed) go to the trace file
// instead of the daemon's standard error.
void TraceThriftOutput(const char* text) {
  LogManager::GetInstance()->TraceThrift("%s: %s", "Thrift", text);
}

// The errno whose description ends Thrift's text of a failure ("Could not bind: Address already
// in use"); EIO when the text names none. Thrift reports the system's error only as text.
int ErrnoNamedBy(const std::string& text) {
  for (int error = 1; error < 134; ++error) {
    std::string name = std::string(": ") + apache::thrift::TOutput::strerror_s(error);
    if (text.size() >= name.size() && text.compare(text.size() - name.size(), name.size(), name) == 0) {
      return error;
    }
  }
  return EIO;
}

}  // namespace

// The server's serve() listens itself; a second listen would bind again and fail. This socket
// listens once, so the daemon can bind (and report a failure) before it starts serving. It also
// keeps accepting through failures that pass (Thrift's server would stop serving at the first),
// and reports an end of accepting that no stop asked for. The listening socket, the accepted
// ones and the connections' interrupt end are made close-on-exec (Thrift makes them without);
// Thrift's other interrupt ends are private to it. `Base` is Thrift's plain or TLS server
// socket.
template <class Base>
class ListeningSocket : public Base {
 public:
  // `failureHandler` is the owner's, set before serving.
  template <typename... Args>
  explicit ListeningSocket(const std::function<void(const std::string&)>* failureHandler,
                           Args&&... args)
      : Base(std::forward<Args>(args)...), failureHandler_(failureHandler) {}
  void listen() override {
    if (listening_) return;
    Base::listen();
    listening_ = true;
    platform::MarkCloseOnExec(this->getSocketFD());
    if (this->pChildInterruptSockReader_) {
      platform::MarkCloseOnExec(*this->pChildInterruptSockReader_);
    }
  }
  void interrupt() override {
    {
      std::lock_guard<std::mutex> hold(pauseLock_);
      interrupted_ = true;
    }
    pauseEnded_.notify_all();
    Base::interrupt();
  }

 protected:
  std::shared_ptr<TTransport> acceptImpl() override {
    for (bool failing = false;; failing = true) {
      try {
        std::shared_ptr<TTransport> client = Base::acceptImpl();
        if (failing) LogManager::GetInstance()->TraceThrift("%s: accepting again", "accept");
        return client;
      } catch (const TTransportException& e) {
        AcceptFailure failure = DescribeAcceptFailure(e);
        if (!failure.transient) {
          if (failure.interrupted) failure.text = "accept interrupted while no stop was asked";
          if (failure.ends && !StopAsked() && *failureHandler_) (*failureHandler_)(failure.text);
          throw;
        }
        LogManager::GetInstance()->TraceThrift("%s: %s; accepting again in %d ms", "accept",
                                               failure.text.c_str(), kAcceptRetryMs);
        std::unique_lock<std::mutex> hold(pauseLock_);
        pauseEnded_.wait_for(hold, std::chrono::milliseconds(kAcceptRetryMs),
                             [this] { return interrupted_; });
      }
    }
  }
  std::shared_ptr<apache::thrift::transport::TSocket> createSocket(THRIFT_SOCKET client) override {
    platform::MarkCloseOnExec(client);
    return Base::createSocket(client);
  }

 private:
  // Whether a stop interrupted the listener: Thrift's stop() interrupts it first.
  bool StopAsked() {
    std::lock_guard<std::mutex> hold(pauseLock_);
    return interrupted_;
  }

  bool listening_ = false;
  const std::function<void(const std::string&)>* failureHandler_;
  std::mutex pauseLock_;               // guards interrupted_
  std::condition_variable pauseEnded_;
  bool interrupted_ = false;           // guarded by pauseLock_
};

// The thread-pool server whose stop() the configuration manager calls on a restart.
class KwmThriftServer::StoppableServer : public TThreadPoolServer {
 public:
  using TThreadPoolServer::TThreadPoolServer;
  void SetStopHook(const std::function<void()>* hook) { hook_ = hook; }
  void stop() override {
    if (*hook_) (*hook_)();
    TThreadPoolServer::stop();
  }
  void StopWithoutHook() { TThreadPoolServer::stop(); }

 private:
  const std::function<void()>* hook_ = nullptr;  // the owner's, set before any stop()
};

KwmThriftServer::KwmThriftServer(const std::string& address, int port, int sessions,
                                 const ConnectionLimits& limits,
                                 const platform::Certificate* certificate)
    : address_(address), sessions_(sessions < 1 ? 1 : sessions), limits_(limits) {
  apache::thrift::GlobalOutput.setOutputFunction(TraceThriftOutput);
  if (certificate == nullptr) {
    socket_ = std::make_shared<ListeningSocket<TServerSocket>>(&failureHandler_, address, port);
    return;
  }
  auto factory = std::make_shared<TSSLSocketFactory>();
  factory->server(true);
  factory->loadCertificateFromBuffer(certificate->certificatePem.c_str());
  factory->loadPrivateKeyFromBuffer(certificate->privateKeyPem.c_str());
  socket_ = std::make_shared<ListeningSocket<TSSLServerSocket>>(&failureHandler_, address, port,
                                                                factory);
}

void KwmThriftServer::SetAcceptFailureHandler(std::function<void(const std::string&)> handler) {
  failureHandler_ = std::move(handler);
}

KwmThriftServer::~KwmThriftServer() {
  if (threads_) threads_->stop();
}

bool KwmThriftServer::Listen(std::string& err, int& error) {
  try {
    socket_->listen();
  } catch (const TTransportException& e) {
    err = "cannot listen on " + address_ + ":" + std::to_string(socket_->getPort()) + ": " +
          e.what();
    error = ErrnoNamedBy(e.what());
    return false;
  }
  threads_ = ThreadManager::newSimpleThreadManager(static_cast<size_t>(sessions_));
  threads_->threadFactory(std::make_shared<ThreadFactory>(false));
  threads_->start();

  server_ = std::make_shared<StoppableServer>(
      KThriftServerLib::GetServerProcessor(), socket_,
      std::make_shared<ServerBufferedTransportFactory>(
          limits_.maxMessageBytes,
          TransferLimits{limits_.readTimeoutMs, limits_.idleTimeoutMs, limits_.minTransferRate,
                         limits_.loginTimeoutMs,
                         !ConfigManager::GetInstance()->GetThriftSkipAuthentication()}),
      // No string can be longer than its message: a length on the wire is only the client's
      // claim, and the binary protocol makes room for the whole value before it reads a byte.
      std::make_shared<TBinaryProtocolFactory>(limits_.maxMessageBytes, 0, false, true),
      threads_);
  server_->SetStopHook(&stopHook_);
  // Accept no more connections than there are pool threads to serve them: a waiting client
  // then waits in the listen queue, before any session exists for it.
  server_->setConcurrentClientLimit(sessions_);
  // The client manager is the daemon's, not the server's: a no-op deleter.
  server_->setServerEventHandler(std::shared_ptr<TServerEventHandler>(
      ClientManager::GetInstance(), [](TServerEventHandler*) {}));
  return true;
}

TThreadPoolServer* KwmThriftServer::PoolServer() const { return server_.get(); }

int KwmThriftServer::Port() const { return socket_->getPort(); }

void KwmThriftServer::Serve() { server_->serve(); }

void KwmThriftServer::Stop() {
  if (server_) server_->StopWithoutHook();
}
