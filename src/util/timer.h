#pragma once
// One-shot timers and periodic tickers, each running its callback on a thread of its own.
//
// Both may be stopped, re-armed or destroyed from inside their own callback: the thread
// that runs a callback keeps only state it owns, so it never waits for itself and never
// touches an object that its callback has destroyed.
//
// Both go by the clock they were made with (the steady clock unless told otherwise), which
// must outlive them.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "util/clock.h"

namespace quillnet {

class Timer {
 public:
  using Callback = std::function<void()>;

  explicit Timer(Clock& clock = steadyClock()) : clock_(clock) {}
  // Stops the timer: a callback not yet started never runs; one running is waited for
  // (unless the destructor runs inside that callback).
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Arms the timer: `callback` runs once, `delay` from now. Arming a timer that is still
  // pending cancels the earlier callback first.
  void start(std::chrono::milliseconds delay, Callback callback);

  // Cancels the pending callback. True when this call kept it from running; false when
  // nothing was armed or the callback had already started (it is then waited for, unless
  // stop() is called from the callback itself).
  bool stop();

 private:
  struct Shot;
  Clock& clock_;
  std::mutex mu_;
  std::shared_ptr<Shot> shot_;
  std::jthread thread_;
};

class Ticker {
 public:
  using Callback = std::function<void()>;

  explicit Ticker(Clock& clock = steadyClock()) : clock_(clock) {}
  // Stops ticking and waits for every callback still running (as stop()).
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Calls `callback` every `interval` (the first call one interval from now) until
  // stopped. Ticks that a slow callback overran are dropped, not bunched up. An interval
  // below 1 ms counts as 1 ms. Starting a running ticker restarts it, waiting for its
  // running callback first.
  void start(std::chrono::milliseconds interval, Callback callback);
  // The same with the first call `firstDelay` from now (0 or less: at once).
  void start(std::chrono::milliseconds firstDelay, std::chrono::milliseconds interval,
             Callback callback);

  // Stops ticking; waits for every running callback of this ticker to finish (also one
  // left running by requestStop), unless called from it. No callback starts after stop()
  // returns.
  void stop();

  // Stops ticking without waiting: a callback already running (or just about to run)
  // finishes on its own thread, and none starts after it. Its thread is joined by a later
  // stop() or the destructor; a later start() does not wait for it. For owners that must
  // not block on a slow callback, and discard what such a late callback produces.
  void requestStop();

  // True between start() and stop() or requestStop().
  bool running();

 private:
  // One ticking thread; `done` turns true as the thread leaves its loop, so joining it
  // then returns at once.
  struct Loop {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  // Takes the stopping loops whose threads have ended out of stopping_ (mu_ held).
  std::vector<Loop> takeFinished();

  Clock& clock_;
  std::mutex mu_;
  Loop current_;
  std::vector<Loop> stopping_;  // asked to stop, not yet joined
};

}  // namespace quillnet
