#include "tunnel/traffic_monitor.h"

#include <algorithm>
#include <condition_variable>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

namespace quillnet {

OrderedJson toJson(const TrafficStats& s) {
  OrderedJson j = OrderedJson::object();
  j["up"] = s.Up;
  j["down"] = s.Down;
  j["up_speed"] = s.UpSpeed;
  j["down_speed"] = s.DownSpeed;
  j["blocked_count"] = s.BlockedCount;
  j["alive"] = s.Alive;
  return j;
}

trafficMonitor::trafficMonitor(int port, std::chrono::milliseconds interval)
    : port_(port), interval_(std::max(interval, std::chrono::milliseconds(1))) {}

trafficMonitor::~trafficMonitor() {
  Stop();
  std::vector<Sampler> all;
  {
    std::lock_guard lock(retiredMu_);
    all = std::move(retired_);
  }
  for (auto& s : all) {
    if (s.thread.joinable()) s.thread.join();
  }
}

void trafficMonitor::Start(const std::string& core) {
  Sampler previous;
  {
    std::lock_guard lock(mu);
    stats = TrafficStats{};
    const uint64_t generation = ++generation_;
    previous = std::move(current_);
    auto done = std::make_shared<std::atomic<bool>>(false);
    current_.done = done;
    current_.thread = std::jthread([this, core, generation, done](std::stop_token stop) {
      run(std::move(stop), core, generation);
      done->store(true);
    });
  }
  retire(std::move(previous));
}

void trafficMonitor::Stop() {
  Sampler previous;
  {
    std::lock_guard lock(mu);
    ++generation_;
    previous = std::move(current_);
    stats.UpSpeed = 0;
    stats.DownSpeed = 0;
    stats.Alive = false;
  }
  retire(std::move(previous));
}

TrafficStats trafficMonitor::Get() {
  std::lock_guard lock(mu);
  return stats;
}

void trafficMonitor::retire(Sampler sampler) {
  // The stop request wakes a waiting sampler at once; it runs outside mu because it calls
  // the stop callbacks of the sampler's wait.
  if (sampler.thread.joinable()) sampler.thread.request_stop();
  std::vector<Sampler> finished;
  {
    std::lock_guard lock(retiredMu_);
    if (sampler.thread.joinable()) retired_.push_back(std::move(sampler));
    for (auto it = retired_.begin(); it != retired_.end();) {
      if (it->done && it->done->load()) {
        finished.push_back(std::move(*it));
        it = retired_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // These threads have left their loop, so joining them returns at once.
  for (auto& s : finished) s.thread.join();
}

void trafficMonitor::run(std::stop_token stop, std::string core, uint64_t generation) {
  using Clock = std::chrono::steady_clock;
  // Only this thread touches its set of seen blocked connections and its previous totals.
  std::set<std::string> seenBlocked;
  int64_t prevUp = -1;
  int64_t prevDown = -1;

  // Only the stop token wakes the wait early, so these can live on this thread's stack.
  std::mutex waitMu;
  std::condition_variable_any cv;
  auto next = Clock::now() + interval_;
  for (;;) {
    {
      std::unique_lock lock(waitMu);
      cv.wait_until(lock, stop, next, [] { return false; });
    }
    if (stop.stop_requested()) return;

    auto totals = readCoreTotals(core, &seenBlocked, port_);
    {
      std::lock_guard lock(mu);
      if (generation != generation_) return;
      if (!totals) {
        stats.Alive = false;
        stats.UpSpeed = 0;
        stats.DownSpeed = 0;
      } else {
        // A total that went down means the core restarted: that sample has no speed.
        if (prevUp >= 0 && totals->up >= prevUp && totals->down >= prevDown) {
          stats.UpSpeed = totals->up - prevUp;
          stats.DownSpeed = totals->down - prevDown;
        }
        stats.Up = totals->up;
        stats.Down = totals->down;
        stats.BlockedCount = totals->blocked;
        stats.Alive = true;
        prevUp = totals->up;
        prevDown = totals->down;
      }
    }

    // Like a ticker: ticks missed during a slow sample are dropped, not bunched up.
    const auto now = Clock::now();
    next += interval_;
    if (next <= now) next = now + interval_;
  }
}

}  // namespace quillnet
