/*
 * Makes chosen system calls fail on demand: each wrapper checks its own atomic state, then either
 * sets errno and returns -1 or calls the next definition, which it looks up once with dlsym. The
 * arming functions at the end write that state. Failures are used up as they are given, so a test
 * arms again for each new one.
 */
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
std::atomic<int> pipesUntilFailure{0};
std::atomic<int> forksUntilFailure{0};

// Counts an armed countdown down; true when this call is the one to fail.
bool FailsNow(std::atomic<int>& countdown) {
  int left = countdown.load();
  // A failed exchange reloads left, so concurrent calls each take their own number. Armed with 3,
  // successive calls see 3, 2 and 1, and the one that sees 1 fails; at 0 nothing is counted.
  while (left > 0 && !countdown.compare_exchange_weak(left, left - 1)) {
  }
  return left == 1;
}

typedef ssize_t (*ReadFn)(int, void*, size_t);
typedef int (*PollFn)(struct pollfd*, nfds_t, int);
typedef int (*Pipe2Fn)(int*, int);
typedef pid_t (*ForkFn)();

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
  // Reading and clearing in one step lets a single call take the error, even with several threads
  // polling.
  int error = pollError.exchange(0);
  if (error != 0) {
    errno = error;
    return -1;
  }
  return real(fds, nfds, timeout);
}

extern "C" int pipe2(int ends[2], int flags) {
  static Pipe2Fn real = reinterpret_cast<Pipe2Fn>(dlsym(RTLD_NEXT, "pipe2"));
  if (FailsNow(pipesUntilFailure)) {
    errno = EMFILE;
    return -1;
  }
  return real(ends, flags);
}

extern "C" pid_t fork() {
  static ForkFn real = reinterpret_cast<ForkFn>(dlsym(RTLD_NEXT, "fork"));
  if (FailsNow(forksUntilFailure)) {
    errno = EAGAIN;
    return -1;
  }
  return real();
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

namespace readertest {

void ArmPipeFailure(int nth) { pipesUntilFailure = nth; }
void ArmForkFailure(int nth) { forksUntilFailure = nth; }

}  // namespace readertest
