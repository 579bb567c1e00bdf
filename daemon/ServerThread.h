// The thread that runs one of kwmd's servers, as the configuration manager records it: the
// storage of its id stays with this object, which the start after the next one frees.
//
// After a stop the thread must end soon: the configuration manager joins it next on the thread
// that applies the configuration, and nothing else is applied meanwhile. A server thread that
// is still running kStopBoundSeconds after the stop (a Thrift call waiting on a hung service
// daemon) ends the process the way a failed restart does (a system-log event, status 1).
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace kwmd {

class ServerThread {
 public:
  static constexpr int kStopBoundSeconds = 5;

  // `server` names the server in texts ("Thrift", "Grpc").
  explicit ServerThread(std::string server);
  ~ServerThread();  // never joins: the thread must have been joined (or never started)
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

  // Starts `body` on the thread; false with errno set when it cannot be started.
  bool Start(std::function<void()> body);
  // The thread's id, for the configuration manager (valid after Start).
  pthread_t* Id() { return &thread_; }
  // Starts the bound of a stop: unless the thread ends within kStopBoundSeconds, the process
  // ends. Any thread may call it, more than once.
  void ArmStopBound();
  // Waits until the thread's body returned or `deadline` passed; true when it returned.
  bool WaitEnded(std::chrono::steady_clock::time_point deadline);

 private:
  struct EndState {
    std::mutex lock;
    std::condition_variable changed;
    bool ended = false;  // guarded by lock
  };
  static void* Run(void* self);

  const std::string server_;
  pthread_t thread_{};
  bool started_ = false;
  std::function<void()> body_;        // set before the thread starts
  std::shared_ptr<EndState> state_;   // shared with the stop bounds, which may outlive this
};

}  // namespace kwmd
