// A scoped hold of a pthread mutex of the gRPC side. A failed lock or unlock is traced through
// LogManager::TraceGrpc as "<who>: <name> mutex lock failed due to <reason>" (or "unlock") and
// ends the process through an assertion.
#pragma once

#include <pthread.h>
#include <string.h>

#include "libkwm/infra/LogManager.h"
#include "platform/Assert.h"

class GrpcMutexLock {
 public:
  // `name` begins the trace's mutex name: "Tag", "Handler", "Client", "Call", "Connection".
  GrpcMutexLock(pthread_mutex_t* mutex, const char* who, const char* name)
      : mutex_(mutex), who_(who), name_(name) {
    Check(pthread_mutex_lock(mutex_), "lock");
  }
  ~GrpcMutexLock() { Check(pthread_mutex_unlock(mutex_), "unlock"); }
  GrpcMutexLock(const GrpcMutexLock&) = delete;
  GrpcMutexLock& operator=(const GrpcMutexLock&) = delete;

 private:
  void Check(int rc, const char* what) {
    if (rc == 0) return;
    LogManager::GetInstance()->TraceGrpc("%s: %s mutex %s failed due to %s", who_, name_, what,
                                         strerror(rc));
    KWM_ASSERT(rc == 0);
  }

  pthread_mutex_t* mutex_;
  const char* who_;
  const char* name_;
};
