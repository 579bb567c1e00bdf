#include "tests/reader/SyscallWrappers.h"

#include <dlfcn.h>
#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<int> eagainFd{-1};
std::atomic<int> eagainsLeft{0};
std::atomic<int> eagainsGiven{0};
std::atomic<int> pollError{0};

typedef ssize_t (*ReadFn)(int, void*, size_t);
typedef int (*PollFn)(struct pollfd*, nfds_t, int);

}  // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t count) {
  static ReadFn real = reinterpret_cast<ReadFn>(dlsym(RTLD_NEXT, "read"));
  if (fd == eagainFd.load() && eagainsLeft.load() > 0) {
    eagainsLeft.fetch_sub(1);
    eagainsGiven.fetch_add(1);
    errno = EAGAIN;
    return -1;
  }
  return real(fd, buffer, count);
}

extern "C" int poll(struct pollfd* fds, nfds_t nfds, int timeout) {
  static PollFn real = reinterpret_cast<PollFn>(dlsym(RTLD_NEXT, "poll"));
  int error = pollError.exchange(0);
  if (error != 0) {
    errno = error;
    return -1;
  }
  return real(fds, nfds, timeout);
}

namespace readertest {

void ArmReadEagain(int fd, int count) {
  eagainsGiven = 0;
  eagainsLeft = count;
  eagainFd = fd;
}

int EagainsGiven() { return eagainsGiven.load(); }

void ArmPollFailure(int error) { pollError = error; }

}  // namespace readertest
