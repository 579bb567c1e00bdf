// The daemon's Thrift server: a thread-pool server (one pool thread serves one connection for
// its whole life, which also runs every call of that connection), binary protocol over a
// buffered transport, the client manager as its event handler and the processor that the
// processor holder (KThriftServerLib) keeps. A request's strings are bounded (16 MB), and each
// message read gets Thrift's whole message-size budget anew, however long its connection lives.
//
// Owned by the daemon. Listen binds at once so that a bad address or a port in use is reported
// before anything runs; Serve then blocks the calling thread until Stop, which any thread may
// call. The client manager is only borrowed: the server never frees it.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <thrift/concurrency/ThreadManager.h>
#include <thrift/server/TThreadPoolServer.h>

class ListeningServerSocket;

class KwmThriftServer {
 public:
  // `maxConnections` pool threads; connections beyond them wait to be accepted.
  KwmThriftServer(const std::string& address, int port, int maxConnections);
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

 private:
  std::string address_;
  int maxConnections_;
  std::shared_ptr<ListeningServerSocket> socket_;
  std::shared_ptr<apache::thrift::concurrency::ThreadManager> threads_;
  std::mutex lock_;             // guards stopRequested_ and the creation of server_
  bool stopRequested_ = false;  // guarded by lock_
  std::shared_ptr<apache::thrift::server::TThreadPoolServer> server_;  // set under lock_
};
