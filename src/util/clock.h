#pragma once
// The time that timers, tickers and every interruptible wait go by. The program runs on the
// steady clock; tests hand in a clock of their own whose time moves only when they say, so
// that "nothing happens for a minute" costs no minute.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>

namespace quillnet {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;

  virtual TimePoint now() const = 0;

  // Waits until `ready()` holds, `deadline` has come on this clock, or `stop` is requested,
  // whichever is first, and answers ready(). `lock` is held on entry and on return; whoever
  // makes ready() true does so under its mutex and then notifies `cv`. A default-made
  // `stop` never stops the wait.
  virtual bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                         std::stop_token stop, TimePoint deadline,
                         const std::function<bool()>& ready) = 0;

  // The same with a deadline `timeout` from now.
  bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
               std::stop_token stop, Duration timeout, const std::function<bool()>& ready);

  // Sleeps until `deadline` or a stop request. False when `stop` was requested.
  bool sleepUntil(std::stop_token stop, TimePoint deadline);
  bool sleepFor(std::stop_token stop, Duration length);
};

// The process's steady clock.
Clock& steadyClock();

}  // namespace quillnet
