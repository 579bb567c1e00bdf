#include "daemon/TrafficMonitor.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace kwmd {

TrafficMonitor::TrafficMonitor(std::function<void(int fd)> onTraffic,
                               std::chrono::milliseconds interval)
    : onTraffic_(std::move(onTraffic)), interval_(interval) {}

TrafficMonitor::~TrafficMonitor() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    while (write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  if (epoll_ >= 0) close(epoll_);
  if (wake_ >= 0) close(wake_);
}

bool TrafficMonitor::Start() {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_ < 0 || wake_ < 0) return false;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = wake_;
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event) != 0) return false;
  thread_ = std::thread([this] { Run(); });
  return true;
}

void TrafficMonitor::Arm(int fd, int operation) {
  // Edge-triggered and one-shot: one wake-up for an arrival, then none until re-armed.
  epoll_event event{};
  event.events = EPOLLIN | EPOLLET | EPOLLONESHOT;
  event.data.fd = fd;
  epoll_ctl(epoll_, operation, fd, &event);
}

void TrafficMonitor::Add(int fd) { Arm(fd, EPOLL_CTL_ADD); }

void TrafficMonitor::Remove(int fd) { epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr); }

void TrafficMonitor::Run() {
  pthread_setname_np(pthread_self(), "kwm-traffic");
  epoll_event events[64];
  for (;;) {
    int timeoutMs = -1;
    if (!rearm_.empty()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      rearm_.front().due - std::chrono::steady_clock::now())
                      .count();
      timeoutMs = left < 0 ? 0 : static_cast<int>(left) + 1;
    }
    int ready = epoll_wait(epoll_, events, 64, timeoutMs);
    if (ready < 0 && errno != EINTR) return;
    const auto now = std::chrono::steady_clock::now();
    for (int i = 0; i < ready; ++i) {
      if (events[i].data.fd == wake_) return;
      onTraffic_(events[i].data.fd);
      rearm_.push_back({events[i].data.fd, now + interval_});
    }
    size_t due = 0;
    while (due < rearm_.size() && rearm_[due].due <= now) Arm(rearm_[due++].fd, EPOLL_CTL_MOD);
    rearm_.erase(rearm_.begin(), rearm_.begin() + static_cast<long>(due));
  }
}

}  // namespace kwmd
