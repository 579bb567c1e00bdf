// The buffered transport a Thrift server reads each connection through: Thrift's buffered
// transport, plus what a server needs on a connection that may live for days:
//   - every message read gets the whole message-size budget of the transport's configuration
//     (Thrift restores the budget only when the same transport object flushes, and a server's
//     input transport never does, so a connection would otherwise be dropped with
//     "MaxMessageSize reached" once it had read that much over its whole life);
//   - a socket read time-out while a message is being read (a client that stops in the middle of
//     a message loses its connection instead of holding the server's thread), and a separate
//     idle time-out between messages (0: none);
//   - a minimum transfer rate: from its first byte, a message (a request arriving, or a reply
//     being taken) must not take longer than the read time-out plus the time its bytes so far
//     take at that rate, or the read or write ends with a TIMED_OUT transport exception (and the
//     server closes the connection). A client that trickles a byte now and then is thus cut off
//     however regularly it trickles, while one at the rate or above always has the read time-out
//     in hand;
//   - a login time-out: a connection must send the first byte of a message within it, and,
//     where logins are required, stop its login clock within it (StopLoginClock, on the
//     connection's thread: a login, or a call that needs none), or its wait ends with a
//     TIMED_OUT transport exception.
// It reads exactly as TBufferedTransport does (only the refill and the message end are
// extended), so the request reader takes the same fast path over it; writes are buffered as
// TBufferedTransport's are.
//
// One object per connection, used by that connection's thread only.
#pragma once

#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include <chrono>
#include <cstdint>
#include <memory>

// What a connection must keep up. Time-outs in milliseconds, 0: none; the rate in bytes a second
// (0: no rate rule). The rate rule needs a read time-out, its base.
struct TransferLimits {
  int readTimeoutMs = 0;
  int idleTimeoutMs = 0;
  int minBytesPerSecond = 0;
  int loginTimeoutMs = 0;      // from the connection's start; 0: none
  bool loginRequired = false;  // the login clock runs until it is stopped
};

class ServerBufferedTransport : public apache::thrift::transport::TBufferedTransport {
 public:
  // `transport` is the accepted connection; the limits apply when it is a socket.
  ServerBufferedTransport(std::shared_ptr<apache::thrift::transport::TTransport> transport,
                          std::shared_ptr<apache::thrift::TConfiguration> config,
                          const TransferLimits& limits);
  ~ServerBufferedTransport() override;

  uint32_t readSlow(uint8_t* buf, uint32_t len) override;
  bool peek() override;
  // The end of a message: the next one gets the whole budget, and the connection is idle unless
  // the buffer already holds the start of the next message.
  uint32_t readEnd() override;
  void writeSlow(const uint8_t* buf, uint32_t len) override;
  // Sends what is buffered: the end of a reply, whose successor starts its own clock.
  void flush() override;

  // Whether a message is being read (the read time-out applies) rather than awaited.
  bool inMessage() const { return inMessage_; }

  // Stops the login clock of the connection the calling thread reads (its transport's last
  // read was on this thread): it logged in, or was served a call that needs no login.
  static void StopLoginClock();

 private:
  using Clock = std::chrono::steady_clock;

  // The message crossing the connection in one direction: when its first byte went and how many
  // bytes have gone since.
  struct Transfer {
    Clock::time_point start;
    uint64_t bytes = 0;
  };

  // The socket's receive time-out is set once, to the shorter of the two; a read that times
  // out before the time-out of its state (in a message or between messages) is tried again.
  // So no system call is spent per message on switching time-outs: only a message that falls
  // behind the minimum rate gets shorter ones, until it ends.
  template <typename Read>
  auto WithinTimeout(Read read) -> decltype(read());
  // Counts `bytes` that came from the socket; the first of a message start its clock.
  void Arrived(uint32_t bytes);
  // Sends all of `buf` within the read time-out of silence and the rate rule.
  void Send(const uint8_t* buf, uint32_t len);

  // When `transfer` falls behind the minimum rate; Clock::time_point::max() without a rule.
  Clock::time_point RateDeadline(const Transfer& transfer) const;
  // The socket time-out (milliseconds, 0: none) that ends a wait at the rate deadline, when that
  // comes before `currentMs` does; else `currentMs`.
  int TimeoutWithin(const Transfer& transfer, int currentMs, Clock::time_point now) const;
  // When the connection must have sent a first byte, or stopped its login clock, by;
  // Clock::time_point::max() when neither is due.
  Clock::time_point LoginDeadline() const;
  // The receive time-out (milliseconds, 0: none) that ends a wait at the nearest deadline.
  int ReceiveTimeout(Clock::time_point now) const;
  // The exception that ends a connection past its login deadline, traced.
  apache::thrift::transport::TTransportException NotLoggedIn();
  // The peer's address, for traces.
  std::string Peer() const;
  // The exception that ends a transfer past its rate deadline, traced with the peer's address.
  apache::thrift::transport::TTransportException TooSlow(const char* what,
                                                         const Transfer& transfer,
                                                         Clock::time_point now);
  // The exception that ends the connection with a reset, for `why`.
  apache::thrift::transport::TTransportException Reset(const std::string& why);

  std::shared_ptr<apache::thrift::transport::TSocket> socket_;  // NULL when not a socket
  TransferLimits limits_;
  int pollMs_ = 0;          // the receive time-out between messages; 0: none
  int recvTimeoutMs_ = 0;   // the socket's receive time-out now
  int sendTimeoutMs_ = 0;   // the socket's send time-out now
  bool inMessage_ = false;  // whether bytes of the current message have arrived
  Transfer received_;       // the request being read, while inMessage_
  bool sending_ = false;    // whether bytes of the current reply have been sent
  Transfer sent_;           // the reply being sent, while sending_
  const Clock::time_point connected_ = Clock::now();
  bool anyByte_ = false;            // a byte of a message has arrived
  bool loginClockStopped_ = false;  // set by StopLoginClock on the connection's thread
};

// Makes a ServerBufferedTransport for every accepted connection.
class ServerBufferedTransportFactory : public apache::thrift::transport::TTransportFactory {
 public:
  ServerBufferedTransportFactory(int maxMessageBytes, const TransferLimits& limits);
  std::shared_ptr<apache::thrift::transport::TTransport> getTransport(
      std::shared_ptr<apache::thrift::transport::TTransport> transport) override;

 private:
  std::shared_ptr<apache::thrift::TConfiguration> config_;
  TransferLimits limits_;
};
