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
  const Clock::TimePoint deadline = clock_.now() + delay;
  auto body = [shot, deadline, &clock = clock_, cb = std::move(callback)](std::stop_token stop) {
    {
      std::unique_lock lock(shot->mu);
      clock.waitUntil(lock, shot->cv, stop, deadline, [&] { return shot->cancelled; });
      // The wait answers false alike for a time-out and a stop request: ask again.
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
  start(interval, interval, std::move(callback));
}

void Ticker::start(std::chrono::milliseconds firstDelay, std::chrono::milliseconds interval,
                   Callback callback) {
  if (interval < std::chrono::milliseconds(1)) interval = std::chrono::milliseconds(1);
  if (firstDelay < std::chrono::milliseconds(0)) firstDelay = std::chrono::milliseconds(0);
  auto done = std::make_shared<std::atomic<bool>>(false);
  Clock::TimePoint next = clock_.now() + firstDelay;
  auto body = [next, interval, &clock = clock_, cb = std::move(callback),
               done](std::stop_token stop) mutable {
    for (;;) {
      if (!clock.sleepUntil(stop, next)) break;
      if (cb) cb();
      // A callback that stopped or destroyed its ticker leaves this thread detached: it
      // then touches nothing more, not even the clock.
      if (stop.stop_requested()) break;
      const auto now = clock.now();
      next += interval;
      if (next <= now) next = now + interval;
    }
    done->store(true);
  };

  Loop previous;
  std::vector<Loop> finished;
  {
    std::lock_guard lock(mu_);
    previous = std::move(current_);
    current_.done = std::move(done);
    current_.thread = std::jthread(std::move(body));
    finished = takeFinished();
  }
  retire(previous.thread);
  for (auto& loop : finished) retire(loop.thread);
}

void Ticker::stop() {
  std::vector<Loop> all;
  {
    std::lock_guard lock(mu_);
    all = std::move(stopping_);
    stopping_.clear();
    all.push_back(std::move(current_));
  }
  // Every loop is told first, so that the waits below overlap.
  for (auto& loop : all) {
    if (loop.thread.joinable()) loop.thread.request_stop();
  }
  for (auto& loop : all) retire(loop.thread);
}

void Ticker::requestStop() {
  std::vector<Loop> finished;
  {
    std::lock_guard lock(mu_);
    if (current_.thread.joinable()) {
      // Safe under mu_: the stop callbacks only wake the loop's own wait, and the loop
      // never takes mu_.
      current_.thread.request_stop();
      stopping_.push_back(std::move(current_));
    }
    finished = takeFinished();
  }
  for (auto& loop : finished) retire(loop.thread);
}

std::vector<Ticker::Loop> Ticker::takeFinished() {
  std::vector<Loop> finished;
  for (auto it = stopping_.begin(); it != stopping_.end();) {
    if (it->done->load()) {
      finished.push_back(std::move(*it));
      it = stopping_.erase(it);
    } else {
      ++it;
    }
  }
  return finished;
}

bool Ticker::running() {
  std::lock_guard lock(mu_);
  return current_.thread.joinable();
}

}  // namespace quillnet
