#include "util/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quillnet {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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

TEST(Timer, FiresOnceAfterTheDelay) {
  Calls calls;
  Timer timer;
  const auto started = Clock::now();
  std::atomic<Clock::time_point> firedAt{};
  timer.start(30ms, [&] {
    firedAt = Clock::now();
    calls.hit();
  });
  ASSERT_TRUE(calls.waitFor(1));
  EXPECT_GE(firedAt.load() - started, 30ms);
  EXPECT_FALSE(timer.stop());  // nothing left to cancel; the thread is joined now
  EXPECT_EQ(calls.count(), 1);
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
  Calls calls;
  std::atomic<bool> stopped{false};
  std::atomic<int> late{0};
  Ticker ticker;
  ticker.start(1ms, [&] {
    if (stopped) ++late;
    calls.hit();
  });
  EXPECT_TRUE(ticker.running());
  ASSERT_TRUE(calls.waitFor(5));
  ticker.stop();
  stopped = true;
  const int seen = calls.count();
  EXPECT_FALSE(ticker.running());
  std::this_thread::sleep_for(20ms);  // twenty intervals in which nothing may happen
  EXPECT_EQ(calls.count(), seen);
  EXPECT_EQ(late, 0);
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

TEST(Ticker, StopFromInsideTheCallbackEndsTicking) {
  auto calls = std::make_shared<Calls>();
  auto stopped = std::make_shared<Calls>();
  Ticker ticker;
  ticker.start(1ms, [&ticker, calls, stopped] {
    calls->hit();
    if (calls->count() == 3) {
      ticker.stop();
      stopped->hit();
    }
  });
  ASSERT_TRUE(stopped->waitFor(1));
  EXPECT_FALSE(ticker.running());
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(calls->count(), 3);
}

TEST(Ticker, DestructionFromInsideTheCallbackDoesNotDeadlock) {
  auto calls = std::make_shared<Calls>();
  auto ticker = std::make_unique<Ticker>();
  ticker->start(1ms, [&ticker, calls] {
    ticker.reset();
    calls->hit();
  });
  ASSERT_TRUE(calls->waitFor(1));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(calls->count(), 1);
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

TEST(Ticker, FirstDelayIsSeparateFromTheInterval) {
  struct Case {
    const char* name;
    std::chrono::milliseconds firstDelay;
    std::chrono::milliseconds interval;
    int wantCalls;  // within the observation window below
  };
  const Case cases[] = {
      {"a long first delay holds every tick back", kForever, 1ms, 0},
      {"a short first delay, then a long interval: one call", 1ms, kForever, 1},
      {"no first delay: a call at once, then none for an interval", 0ms, kForever, 1},
  };
  for (const auto& c : cases) {
    Calls calls;
    Ticker ticker;
    ticker.start(c.firstDelay, c.interval, [&] { calls.hit(); });
    if (c.wantCalls > 0) {
      EXPECT_TRUE(calls.waitFor(c.wantCalls)) << c.name;
    }
    std::this_thread::sleep_for(20ms);
    ticker.stop();
    EXPECT_EQ(calls.count(), c.wantCalls) << c.name;
  }

  // The first call comes no earlier than the first delay, and ticking goes on after it.
  Calls calls;
  std::atomic<Clock::time_point> firstAt{};
  Ticker ticker;
  const auto started = Clock::now();
  ticker.start(30ms, 1ms, [&] {
    if (calls.count() == 0) firstAt = Clock::now();
    calls.hit();
  });
  ASSERT_TRUE(calls.waitFor(3));
  ticker.stop();
  EXPECT_GE(firstAt.load() - started, 30ms);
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
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        if ((i + t) % 2 == 0) {
          ticker.start(1ms, [&] {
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
  const int seen = ticks;
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ticks, seen);
}

TEST(Ticker, StartStopAndQueryFromSeveralThreads) {
  Ticker ticker;
  std::atomic<int> ticks{0};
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
        ticker.start(1ms, [&] { ++ticks; });
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        ticker.stop();
      }
    });
  }
  for (auto& t : threads) t.join();
  done = true;
  observer.join();
  EXPECT_FALSE(ticker.running());
  const int seen = ticks;
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ticks, seen);
}

}  // namespace
}  // namespace quillnet
