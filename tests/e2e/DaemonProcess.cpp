#include "tests/e2e/DaemonProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Takes the port from the first "listening on HOST:PORT" of `text`; 0 when there is none yet.
int ListeningPort(const std::string& text) {
  std::string::size_type at = text.find("listening on ");
  if (at == std::string::npos) return 0;
  std::string::size_type end = text.find_first_of(" \n", at + 13);
  if (end == std::string::npos) return 0;  // the line is not complete yet
  std::string address = text.substr(at + 13, end - at - 13);
  std::string::size_type colon = address.rfind(':');
  return colon == std::string::npos ? 0 : std::atoi(address.c_str() + colon + 1);
}

}  // namespace

DaemonProcess::~DaemonProcess() {
  if (pid_ > 0) Stop();
  StopReading();
}

void DaemonProcess::StopReading() {
  if (reader_.joinable()) {
    char byte = 1;
    while (write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
    }
    reader_.join();
  }
  for (int* fd : {&out_.fd, &err_.fd, &wake_[0], &wake_[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

bool DaemonProcess::Spawn(const std::vector<std::string>& argv) {
  // A process object may run one process after another: what the last one left goes.
  StopReading();
  out_ = Pipe();
  err_ = Pipe();
  port_ = 0;
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) return false;
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    return false;
  }
  pid_ = fork();
  if (pid_ == 0) {
    // A test or benchmark that dies leaves no daemon behind.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    // The daemon holds only what it opens itself (and its standard descriptors).
    close_range(3, ~0U, 0);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    for (const std::string& entry : environment_) putenv(const_cast<char*>(entry.c_str()));
    execv(args[0], args.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  out_.fd = outPipe[0];
  err_.fd = errPipe[0];
  if (pid_ < 0) return false;
  // Only the read ends are non-blocking: the child writes as it always does.
  fcntl(out_.fd, F_SETFL, fcntl(out_.fd, F_GETFL) | O_NONBLOCK);
  fcntl(err_.fd, F_SETFL, fcntl(err_.fd, F_GETFL) | O_NONBLOCK);
  if (pipe2(wake_, O_CLOEXEC) != 0) {
    out_.ended = err_.ended = true;  // nothing reads: waits end at once, output() still drains
    return true;
  }
  reader_ = std::thread([this] { ReadUntilEnd(); });
  return true;
}

void DaemonProcess::DrainLocked() {
  for (Pipe* pipe : {&out_, &err_}) {
    while (pipe->fd >= 0 && !pipe->ended) {
      char buffer[4096];
      ssize_t n = read(pipe->fd, buffer, sizeof buffer);
      if (n > 0) {
        pipe->text.append(buffer, static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        if (n == 0 || errno != EAGAIN) pipe->ended = true;
        break;
      }
    }
  }
}

void DaemonProcess::ReadUntilEnd() {
  for (;;) {
    pollfd fds[3] = {{-1, POLLIN, 0}, {-1, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (!out_.ended) fds[0].fd = out_.fd;
      if (!err_.ended) fds[1].fd = err_.fd;
    }
    if (fds[0].fd < 0 && fds[1].fd < 0) return;
    if (poll(fds, 3, -1) < 0 && errno != EINTR) return;
    if (fds[2].revents != 0) return;
    {
      std::lock_guard<std::mutex> hold(lock_);
      DrainLocked();
    }
    grew_.notify_all();
  }
}

template <typename Done>
bool DaemonProcess::WaitUntil(Done done, int timeoutMs) {
  std::unique_lock<std::mutex> hold(lock_);
  grew_.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] {
    DrainLocked();
    return done() || (out_.ended && err_.ended);
  });
  return done();
}

bool DaemonProcess::Start(const std::vector<std::string>& argv, int timeoutMs) {
  if (!Spawn(argv)) return false;
  WaitUntil([&] { return (port_ = ListeningPort(out_.text)) != 0; }, timeoutMs);
  return port_ != 0;
}

int DaemonProcess::Run(const std::vector<std::string>& argv, int timeoutMs) {
  if (!Spawn(argv)) return -1;
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  WaitUntil([] { return false; }, timeoutMs);
  return WaitExit(RemainingMs(deadline));
}

int DaemonProcess::WaitExit(int timeoutMs) {
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) != pid_) {
    if (RemainingMs(deadline) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      pid_ = -1;
      return -1;
    }
    poll(nullptr, 0, std::min(RemainingMs(deadline), 10));
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int DaemonProcess::Stop(int timeoutMs) {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  return WaitExit(timeoutMs);
}

void DaemonProcess::Signal(int signal) {
  if (pid_ > 0) kill(pid_, signal);
}

bool DaemonProcess::WaitForOutput(const std::string& text, size_t from, int timeoutMs) {
  return WaitUntil(
      [&] { return out_.text.size() >= from && out_.text.find(text, from) != std::string::npos; },
      timeoutMs);
}

size_t DaemonProcess::StdoutSize() {
  std::lock_guard<std::mutex> hold(lock_);
  DrainLocked();
  return out_.text.size();
}

std::string DaemonProcess::output() {
  std::lock_guard<std::mutex> hold(lock_);
  DrainLocked();
  return out_.text + "\n--stderr--\n" + err_.text;
}

}  // namespace e2e
