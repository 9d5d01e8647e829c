#include "util/clock.h"

namespace quillnet {

namespace {

class SteadyClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }

  bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                 std::stop_token stop, TimePoint deadline,
                 const std::function<bool()>& ready) override {
    return cv.wait_until(lock, std::move(stop), deadline, ready);
  }
};

}  // namespace

bool Clock::waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                    std::stop_token stop, Duration timeout, const std::function<bool()>& ready) {
  // Far-off time-outs ("wait for ever") would overflow the time point.
  const TimePoint start = now();
  const TimePoint deadline =
      timeout >= TimePoint::max() - start ? TimePoint::max() : start + timeout;
  return waitUntil(lock, cv, std::move(stop), deadline, ready);
}

bool Clock::sleepUntil(std::stop_token stop, TimePoint deadline) {
  // Only the stop token or the clock ends this wait, so the mutex and the condition
  // variable can live here.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  waitUntil(lock, cv, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

bool Clock::sleepFor(std::stop_token stop, Duration length) {
  const TimePoint start = now();
  const TimePoint deadline = length >= TimePoint::max() - start ? TimePoint::max() : start + length;
  return sleepUntil(std::move(stop), deadline);
}

Clock& steadyClock() {
  static SteadyClock clock;
  return clock;
}

}  // namespace quillnet
