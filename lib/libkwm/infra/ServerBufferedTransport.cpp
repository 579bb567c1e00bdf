#include "libkwm/infra/ServerBufferedTransport.h"

#include <thrift/TConfiguration.h>

#include <utility>

using apache::thrift::TConfiguration;
using apache::thrift::transport::TBufferedTransport;
using apache::thrift::transport::TSocket;
using apache::thrift::transport::TTransport;

ServerBufferedTransport::ServerBufferedTransport(std::shared_ptr<TTransport> transport,
                                                 std::shared_ptr<TConfiguration> config,
                                                 int readTimeoutMs, int idleTimeoutMs)
    : TBufferedTransport(transport, std::move(config)),
      socket_(std::dynamic_pointer_cast<TSocket>(transport)),
      readTimeoutMs_(readTimeoutMs),
      idleTimeoutMs_(idleTimeoutMs) {
  UseTimeout(idleTimeoutMs_);
  // A client that stops taking its replies would hold the thread just the same.
  if (socket_) socket_->setSendTimeout(readTimeoutMs_);
}

void ServerBufferedTransport::UseTimeout(int ms) {
  if (!socket_ || ms == timeoutMs_) return;
  socket_->setRecvTimeout(ms);
  timeoutMs_ = ms;
}

void ServerBufferedTransport::EnterMessage() {
  inMessage_ = true;
  UseTimeout(readTimeoutMs_);
}

uint32_t ServerBufferedTransport::readSlow(uint8_t* buf, uint32_t len) {
  uint32_t got = TBufferedTransport::readSlow(buf, len);
  if (!inMessage_ && got != 0) EnterMessage();
  return got;
}

bool ServerBufferedTransport::peek() {
  bool more = TBufferedTransport::peek();
  if (!inMessage_ && more) EnterMessage();
  return more;
}

uint32_t ServerBufferedTransport::readEnd() {
  resetConsumedMessageSize();
  if (rBase_ == rBound_) {
    inMessage_ = false;
    UseTimeout(idleTimeoutMs_);
  }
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
