// A scoped hold of one of the library's pthread mutexes. A failed lock or unlock cannot be
// recovered from: it is traced ("<who>: <what> lock failed due to <error>") under the given
// trace flag and ends the process through an assertion.
#pragma once

#include <pthread.h>

class TracedMutexLock {
 public:
  // Locks `mutex` for `who` (the tracing operation); `what` names the mutex in the traces.
  TracedMutexLock(pthread_mutex_t* mutex, const char* who, const char* what, int flag);
  ~TracedMutexLock();
  TracedMutexLock(const TracedMutexLock&) = delete;
  TracedMutexLock& operator=(const TracedMutexLock&) = delete;

 private:
  pthread_mutex_t* mutex_;
  const char* who_;
  const char* what_;
  int flag_;
};
