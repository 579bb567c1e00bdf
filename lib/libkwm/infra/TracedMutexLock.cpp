#include "libkwm/infra/TracedMutexLock.h"

#include <errno.h>
#include <stdarg.h>
#include <string.h>
#include <time.h>

#include "libkwm/infra/LogManager.h"
#include "platform/Assert.h"

namespace {

void TraceFailure(int flag, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void TraceFailure(int flag, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  LogManager::GetInstance()->trace(flag, LogManager::kTraceLevel, fmt, args);
  va_end(args);
}

}  // namespace

TracedMutexLock::TracedMutexLock(pthread_mutex_t* mutex, const char* who, const char* what,
                                 int flag)
    : mutex_(mutex), who_(who), what_(what), flag_(flag) {
  CheckLocked(pthread_mutex_lock(mutex_));
}

TracedMutexLock::TracedMutexLock(pthread_mutex_t* mutex, const char* who, const char* what,
                                 int flag, int waitSeconds)
    : mutex_(mutex), who_(who), what_(what), flag_(flag) {
  timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += waitSeconds;
  const int rc = pthread_mutex_timedlock(mutex_, &deadline);
  if (rc == ETIMEDOUT) {
    owns_ = false;
    TraceFailure(flag_, "%s: %s lock timed out after %d s", who_, what_, waitSeconds);
    return;
  }
  CheckLocked(rc);
}

void TracedMutexLock::CheckLocked(int rc) const {
  if (rc != 0) {
    TraceFailure(flag_, "%s: %s lock failed due to %s", who_, what_, strerror(rc));
    KWM_ASSERT(rc == 0);
  }
}

TracedMutexLock::~TracedMutexLock() {
  if (!owns_) return;
  int rc = pthread_mutex_unlock(mutex_);
  if (rc != 0) {
    TraceFailure(flag_, "%s: %s unlock failed due to %s", who_, what_, strerror(rc));
    KWM_ASSERT(rc == 0);
  }
}
