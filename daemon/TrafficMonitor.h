// Tells its owner when bytes arrive on the sockets it watches, at most once per socket within
// a given interval: one thread and one epoll set for any number of sockets, so that a check of
// what a connection sent (kwmd's gRPC server bounds what no call accounts for) runs while data
// flows, and costs nothing while none does. Reading the data is left to whoever owns it.
//
// Threads: Add and Remove from any thread; the callback runs on the monitor's thread, never
// after the destructor has returned. After Remove a callback for the socket may still be on its
// way: the owner checks that the descriptor is still one of its own.
#pragma once

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace kwmd {

class TrafficMonitor {
 public:
  TrafficMonitor(std::function<void(int fd)> onTraffic, std::chrono::milliseconds interval);
  ~TrafficMonitor();
  TrafficMonitor(const TrafficMonitor&) = delete;
  TrafficMonitor& operator=(const TrafficMonitor&) = delete;

  // False when the epoll set or the thread cannot be made.
  bool Start();
  void Add(int fd);
  void Remove(int fd);

 private:
  struct Rearm {
    int fd;
    std::chrono::steady_clock::time_point due;
  };
  void Run();
  // Watches `fd` again for its next arrival.
  void Arm(int fd, int operation);

  std::function<void(int)> onTraffic_;
  const std::chrono::milliseconds interval_;
  int epoll_ = -1;
  int wake_ = -1;              // an eventfd; written by the destructor
  std::vector<Rearm> rearm_;   // the monitor's thread only; in order of `due`
  std::thread thread_;
};

}  // namespace kwmd
