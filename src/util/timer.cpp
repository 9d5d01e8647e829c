#include "util/timer.h"

#include <condition_variable>
#include <stop_token>
#include <utility>

namespace quillnet {

namespace {

// Ends a timer or ticker thread taken out of its owner. From inside that thread's own
// callback it is detached instead of joined: the thread then runs to its end on its own,
// touching nothing but what it owns.
void retire(std::jthread& thread) {
  if (!thread.joinable()) return;
  thread.request_stop();
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else {
    thread.join();
  }
}

}  // namespace

// What a timer thread and stop() share to agree on whether the callback runs: the one that
// gets the mutex first decides.
struct Timer::Shot {
  std::mutex mu;
  std::condition_variable_any cv;
  bool fired = false;
  bool cancelled = false;
};

Timer::~Timer() {
  stop();
}

void Timer::start(std::chrono::milliseconds delay, Callback callback) {
  auto shot = std::make_shared<Shot>();
  auto body = [shot, delay, cb = std::move(callback)](std::stop_token stop) {
    {
      std::unique_lock lock(shot->mu);
      shot->cv.wait_for(lock, stop, delay, [&] { return shot->cancelled; });
      // wait_for answers false alike for a time-out and a stop request: ask again.
      if (shot->cancelled || stop.stop_requested()) return;
      shot->fired = true;
    }
    if (cb) cb();
  };

  std::jthread previous;
  {
    // The thread starts under the lock: a short delay could otherwise fire, and its
    // callback re-arm the timer, before this call has put the thread in place.
    std::lock_guard lock(mu_);
    previous = std::move(thread_);
    std::shared_ptr<Shot> previousShot = std::exchange(shot_, std::move(shot));
    if (previousShot) {
      std::lock_guard shotLock(previousShot->mu);
      previousShot->cancelled = true;
    }
    thread_ = std::jthread(std::move(body));
  }
  retire(previous);
}

bool Timer::stop() {
  std::jthread thread;
  std::shared_ptr<Shot> shot;
  {
    std::lock_guard lock(mu_);
    thread = std::move(thread_);
    shot = std::move(shot_);
  }
  if (!shot) return false;
  bool cancelled = false;
  {
    std::lock_guard lock(shot->mu);
    cancelled = !shot->fired;
    shot->cancelled = true;
  }
  shot->cv.notify_all();
  retire(thread);
  return cancelled;
}

Ticker::~Ticker() {
  stop();
}

void Ticker::start(std::chrono::milliseconds interval, Callback callback) {
  using Clock = std::chrono::steady_clock;
  if (interval < std::chrono::milliseconds(1)) interval = std::chrono::milliseconds(1);
  auto body = [interval, cb = std::move(callback)](std::stop_token stop) {
    // Only the stop token wakes this thread early, so the mutex and condition variable
    // can live on its own stack.
    std::mutex mu;
    std::condition_variable_any cv;
    auto next = Clock::now() + interval;
    for (;;) {
      {
        std::unique_lock lock(mu);
        cv.wait_until(lock, stop, next, [] { return false; });
      }
      if (stop.stop_requested()) return;
      if (cb) cb();
      const auto now = Clock::now();
      next += interval;
      if (next <= now) next = now + interval;
    }
  };

  std::jthread previous;
  {
    std::lock_guard lock(mu_);
    previous = std::move(thread_);
    thread_ = std::jthread(std::move(body));
  }
  retire(previous);
}

void Ticker::stop() {
  std::jthread thread;
  {
    std::lock_guard lock(mu_);
    thread = std::move(thread_);
  }
  retire(thread);
}

bool Ticker::running() {
  std::lock_guard lock(mu_);
  return thread_.joinable();
}

}  // namespace quillnet
