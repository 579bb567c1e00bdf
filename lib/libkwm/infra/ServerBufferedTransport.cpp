#include "libkwm/infra/ServerBufferedTransport.h"

#include <thrift/TConfiguration.h>
#include <thrift/transport/TTransportException.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "libkwm/infra/LogManager.h"

using apache::thrift::TConfiguration;
using apache::thrift::transport::TBufferedTransport;
using apache::thrift::transport::TSocket;
using apache::thrift::transport::TTransport;
using apache::thrift::transport::TTransportException;

namespace {

using Clock = std::chrono::steady_clock;

long long MillisecondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// Milliseconds from `now` to `deadline`, rounded up so that a wait ends at the deadline or just
// after it, never before; at least 1.
int MillisecondsUntil(Clock::time_point deadline, Clock::time_point now) {
  return static_cast<int>(std::max<long long>(
      1, (std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count() + 999) /
             1000));
}

// The nearer of a time-out of `currentMs` (0: none) and `deadline` (max(): none), as a
// time-out from `now`.
int NearerTimeout(int currentMs, Clock::time_point deadline, Clock::time_point now) {
  if (deadline == Clock::time_point::max()) return currentMs;
  const int leftMs = MillisecondsUntil(deadline, now);
  return currentMs == 0 || leftMs < currentMs ? leftMs : currentMs;
}

// The transport of the connection whose thread this is: a pool thread serves one connection at
// a time, and reads before it processes.
thread_local ServerBufferedTransport* readingTransport = nullptr;

}  // namespace

void ServerBufferedTransport::StopLoginClock() {
  if (readingTransport != nullptr) readingTransport->loginClockStopped_ = true;
}

Clock::time_point ServerBufferedTransport::LoginDeadline() const {
  if (limits_.loginTimeoutMs <= 0 || (anyByte_ && (!limits_.loginRequired || loginClockStopped_))) {
    return Clock::time_point::max();
  }
  return connected_ + std::chrono::milliseconds(limits_.loginTimeoutMs);
}

int ServerBufferedTransport::ReceiveTimeout(Clock::time_point now) const {
  const int timeoutMs = inMessage_ ? TimeoutWithin(received_, pollMs_, now) : pollMs_;
  return NearerTimeout(timeoutMs, LoginDeadline(), now);
}

std::string ServerBufferedTransport::Peer() const {
  return socket_->getPeerAddress() + ":" + std::to_string(socket_->getPeerPort());
}

TTransportException ServerBufferedTransport::NotLoggedIn() {
  const char* what = anyByte_ ? "not logged in" : "no message";
  LogManager::GetInstance()->TraceThrift(
      "%s: closing the connection of %s: %s within login-timeout=%d ms", "ServerBufferedTransport",
      Peer().c_str(), what, limits_.loginTimeoutMs);
  return Reset(std::string(what) + " within the login timeout");
}

ServerBufferedTransport::ServerBufferedTransport(std::shared_ptr<TTransport> transport,
                                                 std::shared_ptr<TConfiguration> config,
                                                 const TransferLimits& limits)
    : TBufferedTransport(transport, std::move(config)),
      socket_(std::dynamic_pointer_cast<TSocket>(transport)),
      limits_(limits) {
  if (!socket_) return;
  pollMs_ = limits_.readTimeoutMs;
  if (limits_.idleTimeoutMs > 0 && (pollMs_ == 0 || limits_.idleTimeoutMs < pollMs_)) {
    pollMs_ = limits_.idleTimeoutMs;
  }
  recvTimeoutMs_ = pollMs_;
  socket_->setRecvTimeout(recvTimeoutMs_);
  // A client that stops taking its replies would hold the thread just the same.
  sendTimeoutMs_ = limits_.readTimeoutMs;
  socket_->setSendTimeout(sendTimeoutMs_);
}

ServerBufferedTransport::~ServerBufferedTransport() {
  if (readingTransport == this) readingTransport = nullptr;
}

Clock::time_point ServerBufferedTransport::RateDeadline(const Transfer& transfer) const {
  if (limits_.minBytesPerSecond <= 0 || limits_.readTimeoutMs <= 0) {
    return Clock::time_point::max();
  }
  const uint64_t allowedUs = static_cast<uint64_t>(limits_.readTimeoutMs) * 1000 +
                             transfer.bytes * 1000000 /
                                 static_cast<uint64_t>(limits_.minBytesPerSecond);
  return transfer.start + std::chrono::microseconds(allowedUs);
}

int ServerBufferedTransport::TimeoutWithin(const Transfer& transfer, int currentMs,
                                           Clock::time_point now) const {
  return NearerTimeout(currentMs, RateDeadline(transfer), now);
}

TTransportException ServerBufferedTransport::TooSlow(const char* what, const Transfer& transfer,
                                                     Clock::time_point now) {
  LogManager::GetInstance()->TraceThrift(
      "%s: closing the connection of %s: its %s took %lld ms for %llu bytes, below "
      "min-transfer-rate=%d after read-timeout=%d ms",
      "ServerBufferedTransport", Peer().c_str(), what, MillisecondsBetween(transfer.start, now),
      static_cast<unsigned long long>(transfer.bytes), limits_.minBytesPerSecond,
      limits_.readTimeoutMs);
  return Reset(std::string(what) + " slower than the minimum transfer rate");
}

TTransportException ServerBufferedTransport::Reset(const std::string& why) {
  // The close resets the connection: what the kernel still holds of a reply is dropped rather
  // than trickled out to the client that was cut off.
  socket_->setLinger(true, 0);
  return TTransportException(TTransportException::TIMED_OUT, why);
}

template <typename Read>
auto ServerBufferedTransport::WithinTimeout(Read read) -> decltype(read()) {
  if (!socket_) return read();
  readingTransport = this;
  const Clock::time_point waitStart = Clock::now();
  for (Clock::time_point now = waitStart;; now = Clock::now()) {
    if (inMessage_ || LoginDeadline() != Clock::time_point::max()) {
      int timeoutMs = ReceiveTimeout(now);
      if (timeoutMs != recvTimeoutMs_) {
        recvTimeoutMs_ = timeoutMs;
        socket_->setRecvTimeout(recvTimeoutMs_);
      }
    }
    try {
      return read();
    } catch (const TTransportException& e) {
      if (e.getType() != TTransportException::TIMED_OUT) throw;
      now = Clock::now();
      if (now >= LoginDeadline()) throw NotLoggedIn();
      if (inMessage_ && now >= RateDeadline(received_)) throw TooSlow("request", received_, now);
      const int limitMs = inMessage_ ? limits_.readTimeoutMs : limits_.idleTimeoutMs;
      if (limitMs > 0 && MillisecondsBetween(waitStart, now) >= limitMs) throw;
    }
  }
}

void ServerBufferedTransport::Arrived(uint32_t bytes) {
  anyByte_ = true;
  if (!inMessage_) {
    inMessage_ = true;
    received_ = Transfer{Clock::now(), 0};
  }
  received_.bytes += bytes;
}

uint32_t ServerBufferedTransport::readSlow(uint8_t* buf, uint32_t len) {
  // TBufferedTransport reads the socket only with its buffer empty, and then into the buffer.
  const bool fromSocket = rBase_ == rBound_;
  uint32_t got = WithinTimeout([&] { return TBufferedTransport::readSlow(buf, len); });
  if (got != 0) Arrived(fromSocket ? static_cast<uint32_t>(rBound_ - rBuf_.get()) : 0);
  return got;
}

bool ServerBufferedTransport::peek() {
  const bool fromSocket = rBase_ == rBound_;
  bool more = WithinTimeout([&] { return TBufferedTransport::peek(); });
  if (more) Arrived(fromSocket ? static_cast<uint32_t>(rBound_ - rBase_) : 0);
  return more;
}

uint32_t ServerBufferedTransport::readEnd() {
  resetConsumedMessageSize();
  if (socket_ && recvTimeoutMs_ != pollMs_) {
    recvTimeoutMs_ = pollMs_;
    socket_->setRecvTimeout(recvTimeoutMs_);
  }
  // Unless the buffer already holds the start of the next message, the connection is idle.
  if (rBase_ == rBound_) {
    inMessage_ = false;
  } else {
    received_ = Transfer{Clock::now(), static_cast<uint64_t>(rBound_ - rBase_)};
  }
  return TBufferedTransport::readEnd();
}

void ServerBufferedTransport::Send(const uint8_t* buf, uint32_t len) {
  if (!socket_) {
    transport_->write(buf, len);
    return;
  }
  Clock::time_point lastProgress = Clock::now();
  if (!sending_) {
    sending_ = true;
    sent_ = Transfer{lastProgress, 0};
  }
  while (len > 0) {
    // Each write may wait read-timeout for progress, and no longer than the rate allows.
    const int timeoutMs = TimeoutWithin(sent_, limits_.readTimeoutMs, Clock::now());
    if (timeoutMs != sendTimeoutMs_) {
      sendTimeoutMs_ = timeoutMs;
      socket_->setSendTimeout(sendTimeoutMs_);
    }
    uint32_t n = socket_->write_partial(buf, len);  // 0: the send time-out passed
    const Clock::time_point now = Clock::now();
    if (n > 0) {
      buf += n;
      len -= n;
      sent_.bytes += n;
      lastProgress = now;
      continue;
    }
    if (now >= RateDeadline(sent_)) throw TooSlow("reply", sent_, now);
    if (limits_.readTimeoutMs > 0 &&
        MillisecondsBetween(lastProgress, now) >= limits_.readTimeoutMs) {
      throw TTransportException(TTransportException::TIMED_OUT, "send timeout expired");
    }
  }
}

void ServerBufferedTransport::writeSlow(const uint8_t* buf, uint32_t len) {
  // The buffer cannot take `len` more bytes: what it holds goes out, then `buf` is buffered, or
  // sent at once when it would fill the buffer by itself.
  const auto have = static_cast<uint32_t>(wBase_ - wBuf_.get());
  wBase_ = wBuf_.get();
  if (have > 0) Send(wBuf_.get(), have);
  if (len >= wBufSize_) {
    Send(buf, len);
    return;
  }
  std::memcpy(wBase_, buf, len);
  wBase_ += len;
}

void ServerBufferedTransport::flush() {
  resetConsumedMessageSize();
  const auto have = static_cast<uint32_t>(wBase_ - wBuf_.get());
  // Reset first, as TBufferedTransport does: a send that throws leaves the buffer clean.
  wBase_ = wBuf_.get();
  if (have > 0) Send(wBuf_.get(), have);
  sending_ = false;
  if (socket_ && sendTimeoutMs_ != limits_.readTimeoutMs) {
    sendTimeoutMs_ = limits_.readTimeoutMs;
    socket_->setSendTimeout(sendTimeoutMs_);
  }
  transport_->flush();
}

ServerBufferedTransportFactory::ServerBufferedTransportFactory(int maxMessageBytes,
                                                               const TransferLimits& limits)
    : config_(std::make_shared<TConfiguration>(maxMessageBytes)), limits_(limits) {}

std::shared_ptr<TTransport> ServerBufferedTransportFactory::getTransport(
    std::shared_ptr<TTransport> transport) {
  return std::make_shared<ServerBufferedTransport>(std::move(transport), config_, limits_);
}
