// The buffered transport a Thrift server reads each connection through: Thrift's buffered
// transport, plus what a server needs on a connection that may live for days:
//   - every message read gets the whole message-size budget of the transport's configuration
//     (Thrift restores the budget only when the same transport object flushes, and a server's
//     input transport never does, so a connection would otherwise be dropped with
//     "MaxMessageSize reached" once it had read that much over its whole life);
//   - a socket read time-out while a message is being read (a client that stops in the middle of
//     a message loses its connection instead of holding the server's thread), and a separate
//     idle time-out between messages (0: none).
// It reads exactly as TBufferedTransport does (only the refill and the message end are
// extended), so the request reader takes the same fast path over it.
//
// One object per connection, used by that connection's thread only.
#pragma once

#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include <memory>

class ServerBufferedTransport : public apache::thrift::transport::TBufferedTransport {
 public:
  // `transport` is the accepted connection; the time-outs (milliseconds, 0: none) apply when it
  // is a socket.
  ServerBufferedTransport(std::shared_ptr<apache::thrift::transport::TTransport> transport,
                          std::shared_ptr<apache::thrift::TConfiguration> config,
                          int readTimeoutMs, int idleTimeoutMs);

  uint32_t readSlow(uint8_t* buf, uint32_t len) override;
  bool peek() override;
  // The end of a message: the next one gets the whole budget, and the connection is idle unless
  // the buffer already holds the start of the next message.
  uint32_t readEnd() override;

  // Whether a message is being read (the read time-out applies) rather than awaited.
  bool inMessage() const { return inMessage_; }

 private:
  // The socket's receive time-out is set once, to the shorter of the two; a read that times
  // out before the time-out of its state (in a message or between messages) is tried again.
  // So no system call is spent per message on switching time-outs.
  template <typename Read>
  auto WithinTimeout(Read read) -> decltype(read());

  std::shared_ptr<apache::thrift::transport::TSocket> socket_;  // NULL when not a socket
  int readTimeoutMs_;
  int idleTimeoutMs_;
  int pollMs_ = 0;          // the socket's receive time-out; 0: none
  bool inMessage_ = false;  // whether bytes of the current message have arrived
};

// Makes a ServerBufferedTransport for every accepted connection.
class ServerBufferedTransportFactory : public apache::thrift::transport::TTransportFactory {
 public:
  ServerBufferedTransportFactory(int maxMessageBytes, int readTimeoutMs, int idleTimeoutMs);
  std::shared_ptr<apache::thrift::transport::TTransport> getTransport(
      std::shared_ptr<apache::thrift::transport::TTransport> transport) override;

 private:
  std::shared_ptr<apache::thrift::TConfiguration> config_;
  int readTimeoutMs_;
  int idleTimeoutMs_;
};
