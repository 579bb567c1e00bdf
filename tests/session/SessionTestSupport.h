// Test pieces for the client sessions: a count of traces, a capture of system-log events, a thread
// that stands in for a Thrift connection's pool thread, and a transport that records its closes.
#pragma once

#include <pthread.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TTransport.h>
#include <thrift/transport/TTransportException.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libkwm/infra/ClientManager.h"
#include "platform/DaemonTraceFile.h"
#include "platform/SystemLog.h"
#include "tests/support/SystemLogCapture.h"
#include "tests/support/TraceCapture.h"

namespace kwmtest {

// The process's one client manager, the object under test.
inline ClientManager* Manager() { return ClientManager::GetInstance(); }

// Every system-log record while the object lives.
class SystemLogCapture : public SystemLogRecords {
 public:
  // The texts of the records with `tag`, in order.
  std::vector<std::string> TextsOf(const std::string& tag);
};

// One thread that runs the tasks given to it, one at a time, as a connection's pool thread
// runs a connection's events and calls.
class ConnectionThread {
 public:
  ConnectionThread();
  ~ConnectionThread();
  ConnectionThread(const ConnectionThread&) = delete;
  ConnectionThread& operator=(const ConnectionThread&) = delete;

  // Runs `task` on the thread and waits for it to finish.
  void Run(const std::function<void()>& task);
  pthread_t tid() const { return tid_; }

 private:
  void Loop();

  std::mutex lock_;
  std::condition_variable changed_;
  std::function<void()> task_;  // guarded by lock_; the pending task
  bool done_ = false;           // guarded by lock_; the pending task ran
  bool stop_ = false;           // guarded by lock_
  pthread_t tid_{};
  std::thread thread_;
};

// A transport that counts its closes and, when given a failure text, throws it from close.
class RecordingTransport : public apache::thrift::transport::TTransport {
 public:
  explicit RecordingTransport(std::string failure = "") : failure_(std::move(failure)) {}
  void close() override;
  int closes() const { return closes_.load(); }

 private:
  std::string failure_;
  std::atomic<int> closes_{0};
};

// A Thrift connection over two in-memory transports, served by its own thread. Open and End
// play the server's createContext and deleteContext on that thread.
class MemoryConnection {
 public:
  explicit MemoryConnection(std::shared_ptr<apache::thrift::transport::TTransport> in =
                                std::make_shared<RecordingTransport>(),
                            std::shared_ptr<apache::thrift::transport::TTransport> out =
                                std::make_shared<RecordingTransport>());
  ~MemoryConnection();  // ends the connection when it is still open

  void Open();
  void End();
  // Runs `task` on the connection's thread.
  void Run(const std::function<void()>& task) { thread_.Run(task); }
  pthread_t tid() const { return thread_.tid(); }
  // The connection's context as the manager finds it, or NULL.
  ClientContext* Context();

  std::shared_ptr<apache::thrift::protocol::TProtocol> input, output;

 private:
  ConnectionThread thread_;
  bool open_ = false;
};

}  // namespace kwmtest
