#pragma once
// One-shot timers and periodic tickers, each running its callback on a thread of its own.
//
// Both may be stopped, re-armed or destroyed from inside their own callback: the thread
// that runs a callback keeps only state it owns, so it never waits for itself and never
// touches an object that its callback has destroyed.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace quillnet {

class Timer {
 public:
  using Callback = std::function<void()>;

  Timer() = default;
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
  std::mutex mu_;
  std::shared_ptr<Shot> shot_;
  std::jthread thread_;
};

class Ticker {
 public:
  using Callback = std::function<void()>;

  Ticker() = default;
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Calls `callback` every `interval` (the first call one interval from now) until
  // stopped. Ticks that a slow callback overran are dropped, not bunched up. An interval
  // below 1 ms counts as 1 ms. Starting a running ticker restarts it.
  void start(std::chrono::milliseconds interval, Callback callback);

  // Stops ticking; waits for a running callback to finish unless called from it. No
  // callback starts after stop() returns.
  void stop();

  // True between start() and stop().
  bool running();

 private:
  std::mutex mu_;
  std::jthread thread_;
};

}  // namespace quillnet
