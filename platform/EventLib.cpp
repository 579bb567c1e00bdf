#include "platform/EventLib.h"

#include <errno.h>
#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>

namespace {

constexpr int64_t kNanosPerSecond = 1000000000;

struct Timer {
  evTimerFunc func;
  void* uap;
  int64_t interval;  // nanoseconds; 0 for a one-shot timer
};

struct Context {
  // (due in nanoseconds, serial) -> timer: the earliest first, equal due times in set order.
  std::map<std::pair<int64_t, uint64_t>, Timer> timers;
  std::unordered_map<uint64_t, int64_t> dueOf;  // serial -> due, for clearing
  bool running = false;
  bool stop = false;
  uint64_t idleAt = 0;  // the clock generation at which the loop last had nothing due
};

// One lock for every context and the test clock: the library stays simple, and nothing here
// is held while a callback runs.
std::mutex g_lock;
std::condition_variable g_changed;  // timers, the clock or a stop changed
std::map<uintptr_t, Context*> g_contexts;  // guarded by g_lock
uintptr_t g_nextContext = 1;               // guarded by g_lock
uint64_t g_nextTimer = 1;                  // guarded by g_lock
bool g_testClock = false;                  // guarded by g_lock
int64_t g_testNow = 0;                     // guarded by g_lock
uint64_t g_generation = 0;                 // guarded by g_lock; moves with every advance

int64_t ToNanos(struct timespec t) { return int64_t(t.tv_sec) * kNanosPerSecond + t.tv_nsec; }

struct timespec FromNanos(int64_t n) {
  struct timespec t;
  t.tv_sec = n / kNanosPerSecond;
  t.tv_nsec = n % kNanosPerSecond;
  return t;
}

bool Valid(struct timespec t) {
  return t.tv_sec >= 0 && t.tv_nsec >= 0 && t.tv_nsec < kNanosPerSecond;
}

int64_t RealNow() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return ToNanos(now);
}

// Requires g_lock.
int64_t NowLocked() { return g_testClock ? g_testNow : RealNow(); }

// Requires g_lock.
Context* FindLocked(evContext ctx) {
  auto found = g_contexts.find(reinterpret_cast<uintptr_t>(ctx.opaque));
  return found == g_contexts.end() ? nullptr : found->second;
}

// Requires g_lock. Every running loop has fired what is due at the current generation.
bool AllIdleLocked() {
  for (const auto& entry : g_contexts) {
    const Context* c = entry.second;
    if (c->running && !c->stop && c->idleAt != g_generation) return false;
  }
  return true;
}

}  // namespace

extern "C" {

struct timespec evConsTime(time_t sec, long nsec) {
  struct timespec t;
  t.tv_sec = sec;
  t.tv_nsec = nsec;
  return t;
}

struct timespec evAddTime(struct timespec a, struct timespec b) {
  struct timespec t;
  t.tv_sec = a.tv_sec + b.tv_sec;
  t.tv_nsec = a.tv_nsec + b.tv_nsec;
  if (t.tv_nsec >= kNanosPerSecond) {
    t.tv_sec += 1;
    t.tv_nsec -= kNanosPerSecond;
  }
  return t;
}

struct timespec evNowTime(void) {
  std::lock_guard<std::mutex> guard(g_lock);
  return FromNanos(NowLocked());
}

int evCreate(evContext* ctx) {
  if (ctx == nullptr) {
    errno = EINVAL;
    return -1;
  }
  auto* context = new (std::nothrow) Context();
  if (context == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  std::lock_guard<std::mutex> guard(g_lock);
  uintptr_t key = g_nextContext++;
  g_contexts[key] = context;
  ctx->opaque = reinterpret_cast<void*>(key);
  return 0;
}

int evDestroy(evContext ctx) {
  std::lock_guard<std::mutex> guard(g_lock);
  Context* context = FindLocked(ctx);
  if (context == nullptr || context->running) {
    errno = context == nullptr ? EINVAL : EBUSY;
    return -1;
  }
  g_contexts.erase(reinterpret_cast<uintptr_t>(ctx.opaque));
  delete context;
  g_changed.notify_all();
  return 0;
}

int evMainLoop(evContext ctx) {
  std::unique_lock<std::mutex> lock(g_lock);
  Context* c = FindLocked(ctx);
  if (c == nullptr || c->running) {
    errno = c == nullptr ? EINVAL : EBUSY;
    return -1;
  }
  c->running = true;
  while (!c->stop) {
    auto next = c->timers.begin();
    if (next != c->timers.end() && next->first.first <= NowLocked()) {
      const int64_t due = next->first.first;
      const uint64_t serial = next->first.second;
      const Timer timer = next->second;
      c->timers.erase(next);
      if (timer.interval > 0) {
        // Keeps its serial, so the caller's handle still clears it.
        c->timers.emplace(std::make_pair(due + timer.interval, serial), timer);
        c->dueOf[serial] = due + timer.interval;
      } else {
        c->dueOf.erase(serial);
      }
      lock.unlock();
      timer.func(ctx, timer.uap, FromNanos(due), FromNanos(timer.interval));
      lock.lock();
      continue;
    }
    c->idleAt = g_generation;
    g_changed.notify_all();
    if (g_testClock || next == c->timers.end()) {
      g_changed.wait(lock);
    } else {
      auto dueAt = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::nanoseconds(next->first.first)));
      g_changed.wait_until(lock, dueAt);
    }
  }
  c->running = false;
  c->stop = false;
  g_changed.notify_all();
  return 0;
}

int evStopLoop(evContext ctx) {
  std::lock_guard<std::mutex> guard(g_lock);
  Context* c = FindLocked(ctx);
  if (c == nullptr) {
    errno = EINVAL;
    return -1;
  }
  c->stop = true;
  g_changed.notify_all();
  return 0;
}

int evSetTimer(evContext ctx, evTimerFunc func, void* uap, struct timespec due,
               struct timespec inter, evTimerID* id) {
  std::lock_guard<std::mutex> guard(g_lock);
  Context* c = FindLocked(ctx);
  if (c == nullptr || func == nullptr || !Valid(due) || !Valid(inter)) {
    errno = EINVAL;
    return -1;
  }
  const uint64_t serial = g_nextTimer++;
  c->timers.emplace(std::make_pair(ToNanos(due), serial), Timer{func, uap, ToNanos(inter)});
  c->dueOf[serial] = ToNanos(due);
  if (id != nullptr) id->opaque = reinterpret_cast<void*>(static_cast<uintptr_t>(serial));
  g_changed.notify_all();
  return 0;
}

int evClearTimer(evContext ctx, evTimerID id) {
  std::lock_guard<std::mutex> guard(g_lock);
  Context* c = FindLocked(ctx);
  if (c == nullptr) {
    errno = EINVAL;
    return -1;
  }
  auto found = c->dueOf.find(reinterpret_cast<uintptr_t>(id.opaque));
  if (found == c->dueOf.end()) {
    errno = ENOENT;
    return -1;
  }
  const uint64_t serial = found->first;
  c->timers.erase(std::make_pair(found->second, serial));
  c->dueOf.erase(found);
  g_changed.notify_all();
  return 0;
}

}  // extern "C"

namespace platform {

void UseEventTestClock(bool on, struct timespec start) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_testClock = on;
  g_testNow = ToNanos(start);
  ++g_generation;
  g_changed.notify_all();
}

bool EventLoopRunning(evContext ctx) {
  std::lock_guard<std::mutex> guard(g_lock);
  Context* c = FindLocked(ctx);
  return c != nullptr && c->running;
}

void AdvanceEventTestClock(struct timespec by) {
  std::unique_lock<std::mutex> lock(g_lock);
  g_testNow += ToNanos(by);
  ++g_generation;
  g_changed.notify_all();
  g_changed.wait(lock, [] { return AllIdleLocked(); });
}

}  // namespace platform
