/*
 * Keeps live traffic counters for the core. start() clears the stats, bumps a generation number
 * and puts sample() on the Ticker. stop() bumps the generation again, so a sample still running
 * throws its result away. sample() reads the totals without holding mu and stores them under mu
 * only when its generation is still current. Each sampler keeps its previous totals and the
 * blocked names it has seen inside its own lambda.
 */
#include "tunnel/traffic_monitor.h"

#include <algorithm>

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

trafficMonitor::trafficMonitor(int port, std::chrono::milliseconds interval, Clock& clock)
    : port_(port), interval_(std::max(interval, std::chrono::milliseconds(1))), ticker_(clock) {}

trafficMonitor::~trafficMonitor() {
  stop();
  ticker_.stop();  // waits for a sample still in flight
}

void trafficMonitor::start(const std::string& core) {
  std::lock_guard control(controlMu_);
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu);
    stats = TrafficStats{};
    generation = ++generation_;
  }
  // The earlier sampler is not waited for: its generation is stale already.
  ticker_.requestStop();
  // The mutable lambda owns the SamplerState, so it lasts across this sampler's ticks, and each
  // start() begins with an empty one.
  ticker_.start(interval_, [this, core, generation, state = SamplerState{}]() mutable {
    sample(core, generation, state);
  });
}

void trafficMonitor::stop() {
  std::lock_guard control(controlMu_);
  {
    std::lock_guard lock(mu);
    ++generation_;
    stats.UpSpeed = 0;
    stats.DownSpeed = 0;
    stats.Alive = false;
  }
  ticker_.requestStop();
}

TrafficStats trafficMonitor::get() {
  std::lock_guard lock(mu);
  return stats;
}

void trafficMonitor::sample(const std::string& core, uint64_t generation, SamplerState& state) {
  auto totals = readCoreTotals(core, &state.seenBlocked, port_);
  std::lock_guard lock(mu);
  if (generation != generation_) return;
  if (!totals) {
    stats.Alive = false;
    stats.UpSpeed = 0;
    stats.DownSpeed = 0;
    return;
  }
  // A total that went down means the core restarted: that sample has no speed.
  if (state.prevUp >= 0 && totals->up >= state.prevUp && totals->down >= state.prevDown) {
    stats.UpSpeed = totals->up - state.prevUp;
    stats.DownSpeed = totals->down - state.prevDown;
  }
  stats.Up = totals->up;
  stats.Down = totals->down;
  stats.BlockedCount = totals->blocked;
  stats.Alive = true;
  state.prevUp = totals->up;
  state.prevDown = totals->down;
}

}  // namespace quillnet
