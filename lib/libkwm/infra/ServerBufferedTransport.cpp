#include "libkwm/infra/ServerBufferedTransport.h"

#include <thrift/TConfiguration.h>
#include <thrift/transport/TTransportException.h>

#include <utility>

using apache::thrift::TConfiguration;
using apache::thrift::transport::TBufferedTransport;
using apache::thrift::transport::TSocket;
using apache::thrift::transport::TTransport;
using apache::thrift::transport::TTransportException;

ServerBufferedTransport::ServerBufferedTransport(std::shared_ptr<TTransport> transport,
                                                 std::shared_ptr<TConfiguration> config,
                                                 int readTimeoutMs, int idleTimeoutMs)
    : TBufferedTransport(transport, std::move(config)),
      socket_(std::dynamic_pointer_cast<TSocket>(transport)),
      readTimeoutMs_(readTimeoutMs),
      idleTimeoutMs_(idleTimeoutMs) {
  if (!socket_) return;
  pollMs_ = readTimeoutMs_;
  if (idleTimeoutMs_ > 0 && (pollMs_ == 0 || idleTimeoutMs_ < pollMs_)) pollMs_ = idleTimeoutMs_;
  socket_->setRecvTimeout(pollMs_);
  // A client that stops taking its replies would hold the thread just the same.
  socket_->setSendTimeout(readTimeoutMs_);
}

template <typename Read>
auto ServerBufferedTransport::WithinTimeout(Read read) -> decltype(read()) {
  int waitedMs = 0;
  for (;;) {
    try {
      return read();
    } catch (const TTransportException& e) {
      if (e.getType() != TTransportException::TIMED_OUT) throw;
      waitedMs += pollMs_;
      const int limitMs = inMessage_ ? readTimeoutMs_ : idleTimeoutMs_;
      if (limitMs > 0 && waitedMs >= limitMs) throw;
    }
  }
}

uint32_t ServerBufferedTransport::readSlow(uint8_t* buf, uint32_t len) {
  uint32_t got = WithinTimeout([&] { return TBufferedTransport::readSlow(buf, len); });
  if (got != 0) inMessage_ = true;
  return got;
}

bool ServerBufferedTransport::peek() {
  bool more = WithinTimeout([&] { return TBufferedTransport::peek(); });
  if (more) inMessage_ = true;
  return more;
}

uint32_t ServerBufferedTransport::readEnd() {
  resetConsumedMessageSize();
  // Unless the buffer already holds the start of the next message, the connection is idle.
  if (rBase_ == rBound_) inMessage_ = false;
  return TBufferedTransport::readEnd();
}

ServerBufferedTransportFactory::ServerBufferedTransportFactory(int maxMessageBytes,
                                                               int readTimeoutMs,
                                                               int idleTimeoutMs)
    : config_(std::make_shared<TConfiguration>(maxMessageBytes)),
      readTimeoutMs_(readTimeoutMs),
      idleTimeoutMs_(idleTimeoutMs) {}

std::shared_ptr<TTransport> ServerBufferedTransportFactory::getTransport(
    std::shared_ptr<TTransport> transport) {
  return std::make_shared<ServerBufferedTransport>(std::move(transport), config_, readTimeoutMs_,
                                                   idleTimeoutMs_);
}
