// A scoped hold of one of the library's pthread mutexes. A failed lock or unlock cannot be
// recovered from: it is traced ("<who>: <what> lock failed due to <error>") under the given
// trace flag and ends the process through an assertion.
#pragma once

#include <pthread.h>

class TracedMutexLock {
 public:
  // Locks `mutex` for `who` (the tracing operation); `what` names the mutex in the traces.
  TracedMutexLock(pthread_mutex_t* mutex, const char* who, const char* what, int flag);
  // The same, waiting at most `waitSeconds` (by the system clock, pthread_mutex_timedlock).
  // A wait that runs out is no failure: it is traced ("<who>: <what> lock timed out after N
  // s"), the mutex is not held and owns() says so.
  TracedMutexLock(pthread_mutex_t* mutex, const char* who, const char* what, int flag,
                  int waitSeconds);
  ~TracedMutexLock();
  TracedMutexLock(const TracedMutexLock&) = delete;
  TracedMutexLock& operator=(const TracedMutexLock&) = delete;

  bool owns() const { return owns_; }

 private:
  // Ends the process when `rc` is an error of the lock.
  void CheckLocked(int rc) const;

  pthread_mutex_t* mutex_;
  const char* who_;
  const char* what_;
  int flag_;
  bool owns_ = true;
};
