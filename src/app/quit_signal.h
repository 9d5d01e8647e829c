#pragma once
// A queue of empty quit requests with room for one: posting never waits, and a request
// made while one is already pending is dropped.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "util/clock.h"

namespace quillnet {

class QuitSignal {
 public:
  // `clock` measures the waits; it must outlive the signal.
  explicit QuitSignal(Clock& clock = steadyClock()) : clock_(clock) {}

  // Returns false when a request was already pending (this one is dropped).
  bool post() {
    {
      std::lock_guard lock(mu_);
      if (pending_) return false;
      pending_ = true;
    }
    cv_.notify_all();
    return true;
  }

  // Takes the pending request, waiting up to `timeout`; false when none arrived.
  bool waitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    if (!clock_.waitFor(lock, cv_, {}, timeout, [&] { return pending_; })) return false;
    pending_ = false;
    return true;
  }

  bool pending() {
    std::lock_guard lock(mu_);
    return pending_;
  }

 private:
  Clock& clock_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ = false;
};

}  // namespace quillnet
