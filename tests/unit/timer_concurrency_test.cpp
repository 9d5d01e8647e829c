#include "util/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "fixtures/eventually.h"
#include "fixtures/manual_clock.h"

namespace quillnet {
namespace {

using namespace std::chrono_literals;
using test::ManualClock;

constexpr auto kPatience = 10s;  // a bound for things that happen at once when all is well
constexpr auto kForever = std::chrono::milliseconds(std::chrono::hours(1));

// Counts callbacks and lets the test wait for a given number of them.
class Calls {
 public:
  void hit() {
    {
      std::lock_guard lock(mu_);
      ++count_;
    }
    cv_.notify_all();
  }
  bool waitFor(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return count_ >= n; });
  }
  int count() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// --- Timer ----------------------------------------------------------------------------

TEST(Timer, FiresOnceWhenItsDelayHasPassedOnItsClock) {
  struct Case {
    const char* name;
    std::chrono::milliseconds delay;
    std::vector<std::chrono::milliseconds> stepsBeforeFiring;  // none of these may fire it
    std::chrono::milliseconds firingStep;
  };
  const Case cases[] = {
      {"fires when the whole delay has passed", 30ms, {29ms}, 1ms},
      {"time passed in several steps adds up", 30ms, {10ms, 10ms, 9ms}, 1ms},
      {"a step past the deadline fires it too", 30ms, {}, 1h},
      {"no delay: fires at once", 0ms, {}, 0ms},
      {"a delay below zero: fires at once", -5ms, {}, 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    Calls calls;
    Timer timer(clock);
    timer.start(c.delay, [&] { calls.hit(); });
    for (auto step : c.stepsBeforeFiring) {
      ASSERT_TRUE(clock.waitForParked(1));
      clock.advance(step);
      // The wait is still parked, so its callback cannot be on its way.
      EXPECT_EQ(clock.parked(), 1u);
      EXPECT_EQ(calls.count(), 0);
    }
    clock.advance(c.firingStep);
    ASSERT_TRUE(calls.waitFor(1));
    EXPECT_FALSE(timer.stop());  // nothing left to cancel; the thread is joined now
    clock.advance(1h);
    EXPECT_EQ(calls.count(), 1);
    EXPECT_EQ(clock.parked(), 0u);
  }
}

TEST(Timer, StopBeforeFiringCancels) {
  Calls calls;
  Timer timer;
  timer.start(kForever, [&] { calls.hit(); });
  EXPECT_TRUE(timer.stop());
  EXPECT_FALSE(timer.stop());
  EXPECT_EQ(calls.count(), 0);
}

TEST(Timer, StopWithoutStartReportsNothingCancelled) {
  Timer timer;
  EXPECT_FALSE(timer.stop());
}

TEST(Timer, StartingAgainReplacesThePendingCallback) {
  Calls first;
  Calls second;
  Timer timer;
  timer.start(kForever, [&] { first.hit(); });
  timer.start(1ms, [&] { second.hit(); });
  ASSERT_TRUE(second.waitFor(1));
  timer.stop();
  EXPECT_EQ(first.count(), 0);
}

TEST(Timer, DestructionWhileWaitingCancelsAndReturns) {
  Calls calls;
  {
    Timer timer;
    timer.start(kForever, [&] { calls.hit(); });
  }
  EXPECT_EQ(calls.count(), 0);
}

// A timer stopped or destroyed from its own callback lets that thread run out on its own,
// so the callbacks below keep what they touch alive through shared pointers.

TEST(Timer, StopFromInsideTheCallbackDoesNotDeadlock) {
  auto calls = std::make_shared<Calls>();
  Timer timer;
  std::atomic<bool> stopAnswer{true};
  timer.start(1ms, [&, calls] {
    stopAnswer = timer.stop();
    calls->hit();
  });
  ASSERT_TRUE(calls->waitFor(1));
  EXPECT_FALSE(stopAnswer);  // it had already fired
}

TEST(Timer, DestructionFromInsideTheCallbackDoesNotDeadlock) {
  auto calls = std::make_shared<Calls>();
  auto timer = std::make_unique<Timer>();
  timer->start(1ms, [&timer, calls] {
    timer.reset();
    calls->hit();
  });
  ASSERT_TRUE(calls->waitFor(1));
}

TEST(Timer, CanBeArmedAgainFromItsCallback) {
  Calls calls;
  Timer timer;
  std::function<void()> again = [&] {
    calls.hit();
    if (calls.count() < 3) timer.start(1ms, again);
  };
  timer.start(1ms, again);
  ASSERT_TRUE(calls.waitFor(3));
  timer.stop();
  EXPECT_EQ(calls.count(), 3);
}

TEST(Timer, StopRacingTheDeadlineEitherCancelsOrLetsItRun) {
  // Exactly one of the two wins each round: never both, never neither.
  for (int round = 0; round < 200; ++round) {
    std::atomic<int> fired{0};
    Timer timer;
    timer.start(std::chrono::milliseconds(round % 3), [&] { ++fired; });
    if (round % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(round * 5));
    const bool cancelled = timer.stop();
    EXPECT_EQ(fired.load() + (cancelled ? 1 : 0), 1) << "round " << round;
  }
}

TEST(Timer, StartAndStopFromManyThreads) {
  Timer timer;
  std::atomic<int> fired{0};
  std::atomic<int> cancelledByStop{0};
  constexpr int kThreads = 4;
  constexpr int kRounds = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        timer.start(std::chrono::milliseconds((i + t) % 2), [&] { ++fired; });
        if (i % 3 == 0 && timer.stop()) ++cancelledByStop;
      }
    });
  }
  for (auto& t : threads) t.join();
  if (timer.stop()) ++cancelledByStop;
  // Each start ends as fired, cancelled by stop() or replaced by a later start.
  EXPECT_LE(fired + cancelledByStop, kThreads * kRounds);
}

// --- Ticker ---------------------------------------------------------------------------

TEST(Ticker, TicksRepeatedlyUntilStopped) {
  ManualClock clock;
  Calls calls;
  auto alive = std::make_shared<int>(0);  // held by the callback for as long as it exists
  Ticker ticker(clock);
  ticker.start(10ms, [&, alive] { calls.hit(); });
  EXPECT_TRUE(ticker.running());
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(clock.waitForParked(1));
    clock.advance(10ms);
    ASSERT_TRUE(calls.waitFor(i));
  }
  ASSERT_TRUE(clock.waitForParked(1));
  ticker.stop();
  EXPECT_FALSE(ticker.running());
  // The loop has ended and let go of its callback: nothing can tick any more.
  EXPECT_EQ(clock.parked(), 0u);
  EXPECT_EQ(alive.use_count(), 1);
  clock.advance(1h);
  EXPECT_EQ(calls.count(), 3);
}

TEST(Ticker, StopsAtOnceWhileWaitingForALongInterval) {
  Calls calls;
  Ticker ticker;
  ticker.start(kForever, [&] { calls.hit(); });
  ticker.stop();
  EXPECT_FALSE(ticker.running());
  EXPECT_EQ(calls.count(), 0);
}

TEST(Ticker, DestructionWhileWaitingReturns) {
  Calls calls;
  {
    Ticker ticker;
    ticker.start(kForever, [&] { calls.hit(); });
  }
  EXPECT_EQ(calls.count(), 0);
}

// A ticker stopped or destroyed from its own callback leaves that thread to end on its own;
// it has ended once it has let go of what its callback holds.
TEST(Ticker, StopOrDestructionFromInsideTheCallbackEndsTicking) {
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroyed" : "stopped");
    ManualClock clock;
    auto calls = std::make_shared<Calls>();
    auto ticker = std::make_unique<Ticker>(clock);
    std::atomic<bool> stillRunning{true};
    ticker->start(10ms, [&ticker, &stillRunning, destroy, calls] {
      if (calls->count() == 2) {
        if (destroy) {
          ticker.reset();
          stillRunning = false;
        } else {
          ticker->stop();
          stillRunning = ticker->running();
        }
      }
      calls->hit();
    });
    for (int i = 1; i <= 3; ++i) {
      ASSERT_TRUE(clock.waitForParked(1));
      clock.advance(10ms);
      ASSERT_TRUE(calls->waitFor(i));
    }
    const std::weak_ptr<Calls> held = calls;
    calls.reset();
    ASSERT_TRUE(test::eventually([&] { return held.expired(); }))
        << "the loop went on after its stop";
    EXPECT_FALSE(stillRunning);
    EXPECT_EQ(clock.parked(), 0u);
  }
}

TEST(Ticker, StartingAgainReplacesIntervalAndCallback) {
  Calls first;
  Calls second;
  Ticker ticker;
  ticker.start(kForever, [&] { first.hit(); });
  ticker.start(1ms, [&] { second.hit(); });
  ASSERT_TRUE(second.waitFor(3));
  ticker.stop();
  EXPECT_EQ(first.count(), 0);
}

TEST(Ticker, FollowsItsScheduleOnItsClock) {
  // Each step moves the clock and then counts the calls made by then. The first call may
  // take time of its own (it moves the clock itself) and so overrun the next ticks.
  struct Step {
    std::chrono::milliseconds advance;
    int wantCalls;
  };
  struct Case {
    const char* name;
    std::chrono::milliseconds firstDelay;
    std::chrono::milliseconds interval;
    std::chrono::milliseconds firstCallTakes;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"one call per interval", 10ms, 10ms, 0ms, {{9ms, 0}, {1ms, 1}, {9ms, 1}, {1ms, 2}}},
      {"a long first delay holds every tick back", 1h, 1ms, 0ms, {{59min, 0}, {1min, 1}}},
      {"a short first delay, then a long interval", 1ms, 1h, 0ms, {{1ms, 1}, {59min, 1}}},
      {"no first delay: a call at once, then none for an interval",
       0ms,
       1h,
       0ms,
       {{0ms, 1}, {59min, 1}, {1min, 2}}},
      {"a first delay below zero counts as none", -5ms, 1h, 0ms, {{0ms, 1}}},
      {"an interval below 1 ms counts as 1 ms", 0ms, 0ms, 0ms, {{0ms, 1}, {1ms, 2}, {1ms, 3}}},
      {"the ticks a slow call overran are dropped, the next comes an interval after it",
       10ms,
       10ms,
       25ms,
       {{10ms, 1}, {9ms, 1}, {1ms, 2}, {10ms, 3}}},
      {"a call that ends before its next tick keeps the beat",
       10ms,
       10ms,
       5ms,
       {{10ms, 1}, {4ms, 1}, {1ms, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    Calls calls;
    Ticker ticker(clock);
    ticker.start(c.firstDelay, c.interval, [&] {
      if (calls.count() == 0) clock.advance(c.firstCallTakes);
      calls.hit();
    });
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      // The loop is parked again once every call due by now has been made.
      ASSERT_TRUE(clock.waitForParked(1));
      clock.advance(c.steps[i].advance);
      ASSERT_TRUE(clock.waitForParked(1));
      EXPECT_EQ(calls.count(), c.steps[i].wantCalls);
    }
    ticker.stop();
  }
}

// A gate a callback waits at until the test opens it (or the patience runs out).
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // False when the patience ran out first.
  bool pass() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(Ticker, RequestStopDoesNotWaitForARunningCallback) {
  Calls entered;
  Gate gate;
  std::atomic<bool> passed{false};
  std::atomic<bool> finished{false};
  std::atomic<int> calls{0};
  Ticker ticker;
  ticker.start(1ms, [&] {
    if (++calls > 1) return;
    entered.hit();
    passed = gate.pass();
    finished = true;
  });
  ASSERT_TRUE(entered.waitFor(1));

  // Were requestStop to wait, the callback would only end when its gate timed out.
  ticker.requestStop();
  EXPECT_FALSE(ticker.running());
  EXPECT_FALSE(finished);

  // A new start does not wait for the old callback either.
  Calls fresh;
  ticker.start(1ms, [&] { fresh.hit(); });
  ASSERT_TRUE(fresh.waitFor(2));
  EXPECT_FALSE(finished);

  gate.open();
  ticker.stop();  // waits for the old callback too
  EXPECT_TRUE(finished);
  EXPECT_TRUE(passed);
  EXPECT_EQ(calls, 1);  // the old loop started no call after its stop request
}

TEST(Ticker, DestructionWaitsForACallbackLeftByRequestStop) {
  Calls entered;
  Gate gate;
  std::atomic<bool> finished{false};
  std::thread opener;
  {
    Ticker ticker;
    ticker.start(0ms, kForever, [&] {
      entered.hit();
      gate.pass();
      std::this_thread::sleep_for(5ms);
      finished = true;
    });
    ASSERT_TRUE(entered.waitFor(1));
    ticker.requestStop();
    opener = std::thread([&] { gate.open(); });
  }
  EXPECT_TRUE(finished);
  opener.join();
}

TEST(Ticker, RequestStopFromSeveralThreadsWhileRestarting) {
  Ticker ticker;
  std::atomic<int> ticks{0};
  auto alive = std::make_shared<int>(0);  // held by every callback for as long as it exists
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        if ((i + t) % 2 == 0) {
          ticker.start(1ms, [&, alive] {
            ++ticks;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          });
        } else {
          ticker.requestStop();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
    });
  }
  for (auto& t : threads) t.join();
  ticker.stop();
  EXPECT_FALSE(ticker.running());
  // Every loop has ended and let go of its callback: none can tick any more.
  EXPECT_EQ(alive.use_count(), 1);
}

TEST(Ticker, StartStopAndQueryFromSeveralThreads) {
  Ticker ticker;
  std::atomic<int> ticks{0};
  auto alive = std::make_shared<int>(0);  // held by every callback for as long as it exists
  std::atomic<bool> done{false};
  std::thread observer([&] {
    while (!done) {
      (void)ticker.running();
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 30; ++i) {
        ticker.start(1ms, [&, alive] { ++ticks; });
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        ticker.stop();
      }
    });
  }
  for (auto& t : threads) t.join();
  done = true;
  observer.join();
  EXPECT_FALSE(ticker.running());
  EXPECT_EQ(alive.use_count(), 1);
}

}  // namespace
}  // namespace quillnet
