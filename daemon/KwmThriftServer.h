// The daemon's Thrift server: a thread-pool server (one pool thread serves one connection for
// its whole life, which also runs every call of that connection), binary protocol over a
// buffered transport, the client manager as its event handler and the processor that the
// processor holder (KThriftServerLib) keeps. A message (and any string in it) is bounded by the
// maximum message size, each message read gets that whole budget anew however long its
// connection lives, and a connection that goes silent inside a message is closed after the read
// time-out (between messages after the idle time-out, when one is set).
//
// Accepting: a failure that passes (no descriptor left, no buffer memory, a connection aborted
// before it was taken) is traced and accepting resumes after a short pause; any other ends
// accepting for good and is handed to the accept-failure handler.
//
// Owned by the daemon. Listen binds at once so that a bad address or a port in use is reported
// before anything runs; Serve then blocks the calling thread until Stop, which any thread may
// call. The client manager is only borrowed: the server never frees it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <thrift/concurrency/ThreadManager.h>
#include <thrift/server/TThreadPoolServer.h>

class ListeningServerSocket;

// What one connection may take of the server.
struct ThriftConnectionLimits {
  int maxMessageBytes = 4 * 1024 * 1024;  // the largest message read
  int readTimeoutMs = 10000;              // silence allowed inside a message
  int idleTimeoutMs = 0;                  // silence allowed between messages; 0: any
};

class KwmThriftServer {
 public:
  using ConnectionLimits = ThriftConnectionLimits;

  // `maxConnections` pool threads; connections beyond them wait to be accepted.
  KwmThriftServer(const std::string& address, int port, int maxConnections,
                  const ConnectionLimits& limits = ConnectionLimits());
  ~KwmThriftServer();

  KwmThriftServer(const KwmThriftServer&) = delete;
  KwmThriftServer& operator=(const KwmThriftServer&) = delete;

  // Binds and listens; false with `err` (for example "Could not bind: Address already in use").
  bool Listen(std::string& err);
  // The port listened on (the chosen one when 0 was asked for); valid after Listen.
  int Port() const;
  // Serves until Stop; every connection has ended and its context was released on return.
  // Requires a processor in KThriftServerLib and a successful Listen.
  void Serve();
  // Ends Serve (or makes a Serve that has not begun return at once): interrupts the listener
  // and every connection.
  void Stop();
  // Called (on the serving thread) when accepting failed for good, with the failure's text;
  // the server then accepts nothing more. Set before Serve.
  void SetAcceptFailureHandler(std::function<void(const std::string&)> handler);

 private:
  std::string address_;
  int maxConnections_;
  ConnectionLimits limits_;
  std::shared_ptr<ListeningServerSocket> socket_;
  std::shared_ptr<apache::thrift::concurrency::ThreadManager> threads_;
  std::mutex lock_;             // guards stopRequested_ and the creation of server_
  bool stopRequested_ = false;  // guarded by lock_
  std::shared_ptr<apache::thrift::server::TThreadPoolServer> server_;  // set under lock_
};
