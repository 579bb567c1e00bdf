// Linked into every program of the ThreadSanitizer build. gRPC's C core locks with absl::Mutex
// from Debian's Abseil, which is built without ThreadSanitizer's annotations, so the sanitizer
// sees none of those locks and reports every object gRPC guards with one as a race. These
// definitions take the place of absl::Mutex's and absl::CondVar's entry points (a program's own
// symbols come first in the dynamic linker's search), call the library's own, and tell the
// sanitizer the happens-before edge each lock operation makes: acquire after locking, release
// before unlocking, both around a condition wait.
//
// Abseil's random pool, which gRPC draws from on any thread, guards its entries with a spin lock
// the sanitizer cannot see: its fills are serialised here under a lock it sees.
//
// Abseil's own lock-order checking is switched off: its graph is guarded by a spin lock the
// sanitizer cannot see either, and the sanitizer checks lock order itself.
#include <dlfcn.h>
#include <absl/time/time.h>
#include <absl/types/span.h>
#include <sanitizer/tsan_interface.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

template <typename Function>
Function Real(const char* mangled) {
  void* found = dlsym(RTLD_NEXT, mangled);
  if (found == nullptr) {
    std::fprintf(stderr, "tsan absl shim: %s not found\n", mangled);
    std::abort();
  }
  return reinterpret_cast<Function>(found);
}

using MutexOp = void (*)(void*);
using MutexTry = bool (*)(void*);
using WaitOp = void (*)(void*, void*);
using DeadlineWaitOp = bool (*)(void*, void*, absl::Time);
using TimeoutWaitOp = bool (*)(void*, void*, absl::Duration);
using FillBytesOp = void (*)(absl::Span<uint8_t>);
using FillWordsOp = void (*)(absl::Span<uint32_t>);

std::mutex randomPoolLock;

// absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore), before main, in the
// programs that load Abseil's locks.
__attribute__((constructor)) void IgnoreAbslLockOrder() {
  using SetMode = void (*)(int);
  void* setMode =
      dlsym(RTLD_NEXT, "_ZN4absl7debian329SetMutexDeadlockDetectionModeENS0_15OnDeadlockCycleE");
  if (setMode != nullptr) reinterpret_cast<SetMode>(setMode)(0);
}

}  // namespace

extern "C" {

void _ZN4absl7debian35Mutex4LockEv(void* mu) {
  static const auto real = Real<MutexOp>("_ZN4absl7debian35Mutex4LockEv");
  real(mu);
  __tsan_acquire(mu);
}

void _ZN4absl7debian35Mutex10ReaderLockEv(void* mu) {
  static const auto real = Real<MutexOp>("_ZN4absl7debian35Mutex10ReaderLockEv");
  real(mu);
  __tsan_acquire(mu);
}

bool _ZN4absl7debian35Mutex7TryLockEv(void* mu) {
  static const auto real = Real<MutexTry>("_ZN4absl7debian35Mutex7TryLockEv");
  bool locked = real(mu);
  if (locked) __tsan_acquire(mu);
  return locked;
}

bool _ZN4absl7debian35Mutex13ReaderTryLockEv(void* mu) {
  static const auto real = Real<MutexTry>("_ZN4absl7debian35Mutex13ReaderTryLockEv");
  bool locked = real(mu);
  if (locked) __tsan_acquire(mu);
  return locked;
}

void _ZN4absl7debian35Mutex6UnlockEv(void* mu) {
  static const auto real = Real<MutexOp>("_ZN4absl7debian35Mutex6UnlockEv");
  __tsan_release(mu);
  real(mu);
}

void _ZN4absl7debian35Mutex12ReaderUnlockEv(void* mu) {
  static const auto real = Real<MutexOp>("_ZN4absl7debian35Mutex12ReaderUnlockEv");
  __tsan_release(mu);
  real(mu);
}

void _ZN4absl7debian37CondVar4WaitEPNS0_5MutexE(void* cv, void* mu) {
  static const auto real = Real<WaitOp>("_ZN4absl7debian37CondVar4WaitEPNS0_5MutexE");
  __tsan_release(mu);
  real(cv, mu);
  __tsan_acquire(mu);
}

bool _ZN4absl7debian37CondVar16WaitWithDeadlineEPNS0_5MutexENS0_4TimeE(void* cv, void* mu,
                                                                         absl::Time deadline) {
  static const auto real =
      Real<DeadlineWaitOp>("_ZN4absl7debian37CondVar16WaitWithDeadlineEPNS0_5MutexENS0_4TimeE");
  __tsan_release(mu);
  bool timedOut = real(cv, mu, deadline);
  __tsan_acquire(mu);
  return timedOut;
}

bool _ZN4absl7debian37CondVar15WaitWithTimeoutEPNS0_5MutexENS0_8DurationE(void* cv, void* mu,
                                                                            absl::Duration timeout) {
  static const auto real =
      Real<TimeoutWaitOp>("_ZN4absl7debian37CondVar15WaitWithTimeoutEPNS0_5MutexENS0_8DurationE");
  __tsan_release(mu);
  bool timedOut = real(cv, mu, timeout);
  __tsan_acquire(mu);
  return timedOut;
}

// absl::random_internal::RandenPool<uint8_t>::Fill and RandenPool<uint32_t>::Fill (static).
void _ZN4absl7debian315random_internal10RandenPoolIhE4FillENS0_4SpanIhEE(absl::Span<uint8_t> data) {
  static const auto real =
      Real<FillBytesOp>("_ZN4absl7debian315random_internal10RandenPoolIhE4FillENS0_4SpanIhEE");
  std::lock_guard<std::mutex> hold(randomPoolLock);
  real(data);
}

void _ZN4absl7debian315random_internal10RandenPoolIjE4FillENS0_4SpanIjEE(absl::Span<uint32_t> data) {
  static const auto real =
      Real<FillWordsOp>("_ZN4absl7debian315random_internal10RandenPoolIjE4FillENS0_4SpanIjEE");
  std::lock_guard<std::mutex> hold(randomPoolLock);
  real(data);
}

}  // extern "C"
