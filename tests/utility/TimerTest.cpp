// The timer functions on an event context whose loop runs on its own thread, driven by the
// event library's test clock (an advance returns once everything due has fired).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "libkwm/infra/ServiceUtility.h"
#include "platform/EventLib.h"
#include "tests/support/TempDir.h"

namespace {

constexpr time_t kStart = 1000;

struct Fire {
  time_t due;  // the due time the callback was given
  void* uap;
  time_t interval;
};

std::mutex g_firesLock;
std::vector<Fire> g_fires;  // guarded by g_firesLock

void Record(evContext, void* uap, struct timespec due, struct timespec inter) {
  std::lock_guard<std::mutex> guard(g_firesLock);
  g_fires.push_back({due.tv_sec, uap, inter.tv_sec});
}

std::vector<time_t> FireTimes() {
  std::lock_guard<std::mutex> guard(g_firesLock);
  std::vector<time_t> times;
  for (const Fire& fire : g_fires) times.push_back(fire.due - kStart);
  return times;
}

void Advance(time_t seconds) { platform::AdvanceEventTestClock(evConsTime(seconds, 0)); }

// An event context with its loop on a thread of its own, installed as the library's context.
class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> guard(g_firesLock);
      g_fires.clear();
    }
    platform::UseEventTestClock(true, evConsTime(kStart, 0));
    ASSERT_EQ(evCreate(&ctx_), 0);
    kwm_set_event_context(&ctx_);
    loop_ = std::thread([this] { evMainLoop(ctx_); });
    ASSERT_TRUE(kwmtest::WaitFor([this] { return platform::EventLoopRunning(ctx_); }));
    Advance(0);  // the loop is idle
  }
  void TearDown() override {
    evStopLoop(ctx_);
    loop_.join();
    EXPECT_EQ(evDestroy(ctx_), 0);
    platform::UseEventTestClock(false);
  }

  evContext ctx_{};
  std::thread loop_;
};

TEST_F(TimerTest, OneShotFiresOnceAfterItsSeconds) {
  evTimerID id{};
  ASSERT_EQ(kwm_start_timer(5, 0, Record, &id), 0);
  Advance(4);
  EXPECT_TRUE(FireTimes().empty());
  Advance(1);
  EXPECT_EQ(FireTimes(), std::vector<time_t>{5});
  Advance(100);
  EXPECT_EQ(FireTimes(), std::vector<time_t>{5});
  // Spent: clearing it is refused.
  EXPECT_EQ(kwm_stop_timer(&id), -1);
  std::lock_guard<std::mutex> guard(g_firesLock);
  EXPECT_EQ(g_fires[0].uap, nullptr);
  EXPECT_EQ(g_fires[0].interval, 0);
}

TEST_F(TimerTest, PeriodicFiresAtOnceThenEveryInterval) {
  evTimerID id{};
  ASSERT_EQ(kwm_start_timer(5, 10, Record, &id), 0);  // the 5 is not used
  Advance(0);
  EXPECT_EQ(FireTimes(), std::vector<time_t>{0});
  Advance(9);
  EXPECT_EQ(FireTimes(), std::vector<time_t>{0});
  Advance(1);
  EXPECT_EQ(FireTimes(), (std::vector<time_t>{0, 10}));
  Advance(25);  // due at 20 and 30
  EXPECT_EQ(FireTimes(), (std::vector<time_t>{0, 10, 20, 30}));
  EXPECT_EQ(kwm_stop_timer(&id), 0);
  Advance(100);
  EXPECT_EQ(FireTimes().size(), 4u);
  EXPECT_EQ(kwm_stop_timer(&id), -1);
  std::lock_guard<std::mutex> guard(g_firesLock);
  for (const Fire& fire : g_fires) {
    EXPECT_EQ(fire.uap, nullptr);
    EXPECT_EQ(fire.interval, 10);
  }
}

TEST_F(TimerTest, StoppedTimerStaysSilent) {
  evTimerID oneShot{}, periodic{};
  ASSERT_EQ(kwm_start_timer(5, 0, Record, &oneShot), 0);
  ASSERT_EQ(kwm_stop_timer(&oneShot), 0);
  Advance(50);
  EXPECT_TRUE(FireTimes().empty());
  EXPECT_EQ(kwm_stop_timer(nullptr), -1);
  // Timers due together fire in the order they were set.
  ASSERT_EQ(kwm_start_timer(3, 0, Record, &oneShot), 0);
  ASSERT_EQ(kwm_start_timer(0, 3, Record, &periodic), 0);
  Advance(3);
  EXPECT_EQ(FireTimes(), (std::vector<time_t>{50, 53, 53}));
  std::lock_guard<std::mutex> guard(g_firesLock);
  EXPECT_EQ(g_fires[1].interval, 0);  // the one-shot, set first
  EXPECT_EQ(g_fires[2].interval, 3);
}

TEST(EventLoopTest, RealClockFiresDueTimersOnTheLoopThread) {
  evContext ctx{};
  ASSERT_EQ(evCreate(&ctx), 0);
  std::thread loop([&] { evMainLoop(ctx); });
  std::atomic<int> fired{0};
  std::atomic<bool> onLoop{false};
  struct Seen {
    std::atomic<int>* fired;
    std::atomic<bool>* onLoop;
    std::thread::id loop;
  } seen{&fired, &onLoop, loop.get_id()};
  auto callback = [](evContext, void* uap, struct timespec, struct timespec) {
    auto* s = static_cast<Seen*>(uap);
    s->onLoop->store(std::this_thread::get_id() == s->loop);
    s->fired->fetch_add(1);
  };
  ASSERT_EQ(evSetTimer(ctx, callback, &seen, evAddTime(evNowTime(), evConsTime(0, 20000000)),
                       evConsTime(0, 0), nullptr),
            0);
  EXPECT_TRUE(kwmtest::WaitFor([&] { return fired.load() == 1; }));
  EXPECT_TRUE(onLoop.load());
  EXPECT_EQ(evSetTimer(ctx, callback, &seen, evConsTime(-1, 0), evConsTime(0, 0), nullptr), -1);
  EXPECT_EQ(evDestroy(ctx), -1);  // its loop still runs
  evStopLoop(ctx);
  loop.join();
  EXPECT_EQ(evDestroy(ctx), 0);
  EXPECT_EQ(fired.load(), 1);
}

}  // namespace
