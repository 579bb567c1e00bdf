#include "daemon/KwmThriftServer.h"

#include <thrift/concurrency/ThreadFactory.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TServerSocket.h>
#include <thrift/transport/TTransportException.h>

#include <cstdint>
#include <utility>

#include "libkwm/infra/ClientManager.h"
#include "libkwm/infra/KThriftServerLib.h"

using apache::thrift::concurrency::ThreadFactory;
using apache::thrift::concurrency::ThreadManager;
using apache::thrift::protocol::TBinaryProtocolFactory;
using apache::thrift::server::TServerEventHandler;
using apache::thrift::server::TThreadPoolServer;
using apache::thrift::transport::TBufferedTransport;
using apache::thrift::transport::TServerSocket;
using apache::thrift::transport::TTransport;
using apache::thrift::transport::TTransportException;
using apache::thrift::transport::TTransportFactory;

namespace {

// The longest string or binary value a request may hold. A length on the wire is only the
// client's claim, and the binary protocol makes room for the whole value before it reads a byte
// of it: without a bound, a few bytes that claim 2 GB would have the daemon allocate 2 GB. The
// service daemons take no message above 4 MB, so no request is refused that could be served.
constexpr int32_t kMaxRequestStringBytes = 16 * 1024 * 1024;

// Thrift's buffered transport charges what it reads against a budget of one message (Thrift's
// maximum message size), but restores the budget only when the same transport object flushes,
// and a server's input transport never does. A connection would thus be dropped ("MaxMessageSize
// reached") once it had read that much over its whole life. The processor ends every message it
// reads with readEnd, which here gives the next message the whole budget again.
class PerMessageBufferedTransport : public TBufferedTransport {
 public:
  using TBufferedTransport::TBufferedTransport;
  uint32_t readEnd() override {
    resetConsumedMessageSize();
    return TBufferedTransport::readEnd();
  }
};

class PerMessageBufferedTransportFactory : public TTransportFactory {
 public:
  std::shared_ptr<TTransport> getTransport(std::shared_ptr<TTransport> transport) override {
    return std::make_shared<PerMessageBufferedTransport>(std::move(transport));
  }
};

}  // namespace

// The server's serve() listens itself; a second listen would bind again and fail. This socket
// listens once, so the daemon can bind (and report a failure) before it starts serving.
class ListeningServerSocket : public TServerSocket {
 public:
  using TServerSocket::TServerSocket;
  void listen() override {
    if (listening_) return;
    TServerSocket::listen();
    listening_ = true;
  }

 private:
  bool listening_ = false;
};

KwmThriftServer::KwmThriftServer(const std::string& address, int port, int maxConnections)
    : address_(address),
      maxConnections_(maxConnections < 1 ? 1 : maxConnections),
      socket_(std::make_shared<ListeningServerSocket>(address, port)) {}

KwmThriftServer::~KwmThriftServer() {
  if (threads_) threads_->stop();
}

bool KwmThriftServer::Listen(std::string& err) {
  try {
    socket_->listen();
  } catch (const TTransportException& e) {
    err = "cannot listen on " + address_ + ":" + std::to_string(socket_->getPort()) + ": " +
          e.what();
    return false;
  }
  return true;
}

int KwmThriftServer::Port() const { return socket_->getPort(); }

void KwmThriftServer::Serve() {
  std::unique_lock<std::mutex> hold(lock_);
  if (stopRequested_) return;
  threads_ = ThreadManager::newSimpleThreadManager(static_cast<size_t>(maxConnections_));
  threads_->threadFactory(std::make_shared<ThreadFactory>(false));
  threads_->start();

  server_ = std::make_shared<TThreadPoolServer>(
      KThriftServerLib::GetServerProcessor(), socket_,
      std::make_shared<PerMessageBufferedTransportFactory>(),
      std::make_shared<TBinaryProtocolFactory>(kMaxRequestStringBytes, 0, false, true), threads_);
  // Accept no more connections than there are pool threads to serve them: a waiting client
  // then waits in the listen queue, before any session exists for it.
  server_->setConcurrentClientLimit(maxConnections_);
  // The client manager is the daemon's, not the server's: a no-op deleter.
  server_->setServerEventHandler(
      std::shared_ptr<TServerEventHandler>(ClientManager::GetInstance(), [](TServerEventHandler*) {}));
  std::shared_ptr<TThreadPoolServer> server = server_;
  hold.unlock();
  server->serve();
}

void KwmThriftServer::Stop() {
  std::lock_guard<std::mutex> hold(lock_);
  stopRequested_ = true;
  if (server_) server_->stop();
}
