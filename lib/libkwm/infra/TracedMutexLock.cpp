#include "libkwm/infra/TracedMutexLock.h"

#include <stdarg.h>
#include <string.h>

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
  int rc = pthread_mutex_lock(mutex_);
  if (rc != 0) {
    TraceFailure(flag_, "%s: %s lock failed due to %s", who_, what_, strerror(rc));
    KWM_ASSERT(rc == 0);
  }
}

TracedMutexLock::~TracedMutexLock() {
  int rc = pthread_mutex_unlock(mutex_);
  if (rc != 0) {
    TraceFailure(flag_, "%s: %s unlock failed due to %s", who_, what_, strerror(rc));
    KWM_ASSERT(rc == 0);
  }
}
