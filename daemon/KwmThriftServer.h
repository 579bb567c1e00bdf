// The daemon's Thrift server: a thread-pool server (one pool thread serves one connection for
// its whole life, which also runs every call of that connection), binary protocol over a
// buffered transport, the client manager as its event handler and the processor that the
// processor holder (KThriftServerLib) keeps. A message (and any string in it) is bounded by the
// maximum message size, each message read gets that whole budget anew however long its
// connection lives, and a connection that goes silent inside a message is closed after the read
// time-out (between messages after the idle time-out, when one is set), and so is one whose
// request arrives, or whose reply is taken, slower than the minimum transfer rate allows
// (ServerBufferedTransport).
//
// Accepting: a failure that passes (no descriptor left, no buffer memory, a connection aborted
// before it was taken) is traced and accepting resumes after a short pause; any other ends
// accepting for good and is handed to the accept-failure handler, and so is an interruption of
// accepting that no stop asked for. The server's descriptors that Thrift lets us reach are
// close-on-exec.
//
// Owned by the daemon. Listen binds at once so that a bad address or a port in use is reported
// before anything runs, and makes the thread-pool server; Serve then blocks the calling thread
// until that server's stop(), which any thread may call, also before Serve began (Serve then
// returns at once). The client manager installed at Listen is only borrowed: the server never
// frees it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <thrift/concurrency/ThreadManager.h>
#include <thrift/server/TThreadPoolServer.h>
#include <thrift/transport/TServerSocket.h>

#include "platform/CertificateStore.h"


// What one connection may take of the server.
struct ThriftConnectionLimits {
  int maxMessageBytes = 4 * 1024 * 1024;  // the largest message read
  int readTimeoutMs = 10000;              // silence allowed inside a message
  int idleTimeoutMs = 0;                  // silence allowed between messages; 0: any
  // From its first byte, a message may take readTimeoutMs plus its bytes at this rate (bytes a
  // second; 1 Mbit/s carries a message of 4 MiB).
  int minTransferRate = 125000;
  // A connection sends its first byte within this time and, where logins are required, logs in
  // within it too (or is served a call that needs no login); 0: no bound.
  int loginTimeoutMs = 30000;
};

class KwmThriftServer {
 public:
  using ConnectionLimits = ThriftConnectionLimits;

  // `sessions` pool threads; connections beyond them wait to be accepted. With `certificate`
  // the server speaks TLS (Thrift's SSL server socket) with that certificate and key. Thrift
  // throws a TSSLException for a certificate or key it cannot load.
  KwmThriftServer(const std::string& address, int port, int sessions,
                  const ConnectionLimits& limits = ConnectionLimits(),
                  const platform::Certificate* certificate = nullptr);
  ~KwmThriftServer();

  KwmThriftServer(const KwmThriftServer&) = delete;
  KwmThriftServer& operator=(const KwmThriftServer&) = delete;

  // Binds and listens, then makes the thread-pool server with the client manager of this
  // moment as its event handler; false with `err` (for example "Could not bind: Address already
  // in use") and `error` the errno that the failure names (EIO when it names none).
  bool Listen(std::string& err, int& error);
  // The thread-pool server made by Listen (NULL before): its stop() ends Serve. A stop() on it
  // first calls the stop hook, when one is set.
  apache::thrift::server::TThreadPoolServer* PoolServer() const;
  // Called by every stop() of the pool server before it stops serving. Set before Listen.
  void SetStopHook(std::function<void()> hook) { stopHook_ = std::move(hook); }
  // The port listened on (the chosen one when 0 was asked for); valid after Listen.
  int Port() const;
  // Serves until stopped; every connection has ended and its context was released on return.
  // Requires a successful Listen.
  void Serve();
  // Ends Serve (or makes a Serve that has not begun return at once): interrupts the listener
  // and every connection. Unlike the pool server's stop(), it skips the stop hook.
  void Stop();
  // Called (on the serving thread) when accepting failed for good, with the failure's text;
  // the server then accepts nothing more. Set before Serve.
  void SetAcceptFailureHandler(std::function<void(const std::string&)> handler);

 private:
  class StoppableServer;

  std::string address_;
  int sessions_;
  ConnectionLimits limits_;
  std::function<void()> stopHook_;  // set before Listen, read by the pool server's stop()
  std::function<void(const std::string&)> failureHandler_;  // set before serving
  std::shared_ptr<apache::thrift::transport::TServerSocket> socket_;
  std::shared_ptr<apache::thrift::concurrency::ThreadManager> threads_;
  std::shared_ptr<StoppableServer> server_;  // made by Listen, before any other thread sees it
};
