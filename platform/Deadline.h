// Points of CLOCK_MONOTONIC time that end a wait, as the reader (fbuf_t's `deadline`) and the
// child-process records take them. A zero timespec is no deadline at all.
#pragma once

#include <limits.h>
#include <time.h>

namespace platform {

inline bool IsDeadline(const timespec& deadline) {
  return deadline.tv_sec != 0 || deadline.tv_nsec != 0;
}

// The point `seconds` from now; no deadline for 0 or less.
inline timespec DeadlineAfter(int seconds) {
  timespec deadline = {0, 0};
  if (seconds <= 0) return deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += seconds;
  return deadline;
}

// The earlier of two deadlines (a missing one never wins).
inline timespec EarlierDeadline(const timespec& a, const timespec& b) {
  if (!IsDeadline(a)) return b;
  if (!IsDeadline(b)) return a;
  bool aFirst = a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec <= b.tv_nsec);
  return aFirst ? a : b;
}

// Milliseconds left until `deadline`, as poll takes them: -1 without a deadline, 0 once it has
// passed.
inline int MillisecondsUntil(const timespec& deadline) {
  if (!IsDeadline(deadline)) return -1;
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  long long ms = (deadline.tv_sec - now.tv_sec) * 1000LL + (deadline.tv_nsec - now.tv_nsec) / 1000000;
  if (ms <= 0) return 0;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// False without a deadline.
inline bool DeadlinePassed(const timespec& deadline) { return MillisecondsUntil(deadline) == 0; }

}  // namespace platform
