// The hand-off of a completion-queue tag from the thread that starts a batch (or arms a watch)
// to the thread that takes its event. gRPC orders the start before the event, but it does so
// inside a library that ThreadSanitizer does not see, so in a TSan build these two calls tell it;
// elsewhere they compile to nothing. Call HandOffTag right before the start, TakeOverTag right
// after the event came out of the queue.
#pragma once

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KWM_TSAN_HAND_OFF 1
#endif
#endif

#ifdef KWM_TSAN_HAND_OFF
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
inline void HandOffTag(void* tag) { __tsan_release(tag); }
inline void TakeOverTag(void* tag) { __tsan_acquire(tag); }
#else
inline void HandOffTag(void*) {}
inline void TakeOverTag(void*) {}
#endif
