// Stand-in for the system's event library: timers on an event context, fired in due order by
// the thread that runs the context's loop.
//
// A context is a small handle copied by value. evCreate makes one, evMainLoop runs its loop on
// the calling thread until evStopLoop, evDestroy frees it once its loop has ended. Timers may be
// set and cleared from any thread, also from a timer callback; callbacks run on the loop thread
// without any lock of the library held.
//
// Time is the realtime clock, or a test clock (platform::UseEventTestClock) that moves only when
// a test advances it: an advance returns once every loop has fired every timer due by then.
#pragma once

#include <time.h>

extern "C" {

typedef struct {
  void* opaque;
} evContext;

// A timer's handle. It stays safe to clear after the timer was spent or cleared (-1).
typedef struct {
  void* opaque;
} evTimerID;

typedef void (*evTimerFunc)(evContext ctx, void* uap, struct timespec due,
                            struct timespec inter);

struct timespec evConsTime(time_t sec, long nsec);
struct timespec evAddTime(struct timespec a, struct timespec b);
// Now, on the realtime clock or the test clock.
struct timespec evNowTime(void);

// 0 with *ctx set, -1 when it cannot be made.
int evCreate(evContext* ctx);
// Frees the context and its timers; its loop must have ended. 0, or -1 for an unknown context.
int evDestroy(evContext ctx);
// Runs the loop on the calling thread until evStopLoop; -1 for an unknown context or when a
// loop already runs on it.
int evMainLoop(evContext ctx);
// Makes the loop return (also when called before the loop started); 0 or -1.
int evStopLoop(evContext ctx);

// Sets a timer due at `due`, then every `inter` when `inter` is not zero; `id` (may be NULL)
// receives its handle. 0, or -1 (errno EINVAL) for an unknown context or a negative time.
int evSetTimer(evContext ctx, evTimerFunc func, void* uap, struct timespec due,
               struct timespec inter, evTimerID* id);
// Clears a pending timer: 0, or -1 (errno ENOENT) for a timer that was spent or cleared.
int evClearTimer(evContext ctx, evTimerID id);
}

namespace platform {

// Switches evNowTime to a test clock standing at `start` (true) or back to the realtime clock.
void UseEventTestClock(bool on, struct timespec start = {0, 0});
// Whether a loop runs on `ctx` (a loop thread started just now may not run yet; an advance
// waits only for loops that run).
bool EventLoopRunning(evContext ctx);
// Moves the test clock on by `by` and returns once every running loop has fired every timer
// due by the new time (timers that those callbacks set and that are due already included).
void AdvanceEventTestClock(struct timespec by);

}  // namespace platform
