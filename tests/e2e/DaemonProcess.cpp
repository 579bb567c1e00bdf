#include "tests/e2e/DaemonProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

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
  if (out_ >= 0) close(out_);
  if (err_ >= 0) close(err_);
}

bool DaemonProcess::Spawn(const std::vector<std::string>& argv) {
  // A process object may run one process after another: what the last one left goes.
  if (out_ >= 0) close(out_);
  if (err_ >= 0) close(err_);
  out_ = err_ = -1;
  stdout_.clear();
  stderr_.clear();
  port_ = 0;
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) return false;
  if (pipe2(errPipe, O_CLOEXEC) != 0) return false;
  pid_ = fork();
  if (pid_ == 0) {
    // A test or benchmark that dies leaves no daemon behind.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    for (const std::string& entry : environment_) putenv(const_cast<char*>(entry.c_str()));
    execv(args[0], args.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  out_ = outPipe[0];
  err_ = errPipe[0];
  return pid_ > 0;
}

bool DaemonProcess::Pump(int timeoutMs) {
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  int open = (out_ >= 0) + (err_ >= 0);
  if (open == 0) return false;
  if (poll(fds, 2, timeoutMs) <= 0) return true;
  std::string* sinks[2] = {&stdout_, &stderr_};
  int* ends[2] = {&out_, &err_};
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    char buffer[4096];
    ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
    if (n > 0) {
      sinks[i]->append(buffer, static_cast<size_t>(n));
    } else {
      close(fds[i].fd);
      *ends[i] = -1;
    }
  }
  return true;
}

bool DaemonProcess::Start(const std::vector<std::string>& argv, int timeoutMs) {
  if (!Spawn(argv)) return false;
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while ((port_ = ListeningPort(stdout_)) == 0) {
    if (RemainingMs(deadline) == 0 || !Pump(RemainingMs(deadline))) return false;
  }
  return true;
}

int DaemonProcess::Run(const std::vector<std::string>& argv, int timeoutMs) {
  if (!Spawn(argv)) return -1;
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (RemainingMs(deadline) > 0 && Pump(RemainingMs(deadline))) {
  }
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
    // Reading on while waiting keeps a chatty child from blocking on a full pipe.
    int slice = RemainingMs(deadline) < 10 ? RemainingMs(deadline) : 10;
    if (!Pump(slice)) poll(nullptr, 0, slice);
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
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (stdout_.size() < from || stdout_.find(text, from) == std::string::npos) {
    if (RemainingMs(deadline) == 0 || !Pump(RemainingMs(deadline))) return false;
  }
  return true;
}

size_t DaemonProcess::StdoutSize() {
  output();
  return stdout_.size();
}

std::string DaemonProcess::output() {
  for (;;) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if ((out_ < 0 && err_ < 0) || poll(fds, 2, 0) <= 0) break;
    Pump(0);
  }
  return stdout_ + "\n--stderr--\n" + stderr_;
}

}  // namespace e2e
