#pragma once
// Traffic counters of the running core for the control panel: a background sampler reads
// the core's totals (core_control.h) once per interval and keeps the latest values,
// speeds and liveness for get().
//
// Sampling runs on a Ticker. Stop and Start do not wait for a sample in flight: they bump
// a generation, and a sample whose generation is no longer current is thrown away.
//
// Locking: the monitor's own lock guards its state; it is held only to store a sample or
// copy the stats, never across a network call, a thread join or a call into other code.
// Start and Stop are serialised by a second lock, which the sampler never takes and which
// is held while the ticker is stopped and started (no callback is waited for then).
// Callers may hold the application lock while calling any of them (application lock,
// then the monitor's locks).

#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "tunnel/core_control.h"
#include "util/json.h"
#include "util/timer.h"

namespace quillnet {

struct TrafficStats {
  int64_t Up = 0;            // "up": bytes sent, as the core counts them since it started
  int64_t Down = 0;          // "down": bytes received
  int64_t UpSpeed = 0;       // "up_speed": bytes sent between the last two good samples
  int64_t DownSpeed = 0;     // "down_speed": bytes received between them
  int64_t BlockedCount = 0;  // "blocked_count": sing-box blocked connections; Xray block bytes
  bool Alive = false;        // "alive": the last sample succeeded

  bool operator==(const TrafficStats&) const = default;
};

// The six keys in declared order.
OrderedJson toJson(const TrafficStats& stats);

inline constexpr std::chrono::milliseconds kTrafficSampleInterval{1000};

class trafficMonitor {
 public:
  // `port` is the core's controller port; `interval` the time between samples (the first
  // comes one interval after Start) on `clock`.
  explicit trafficMonitor(int port = kCoreControlPort,
                          std::chrono::milliseconds interval = kTrafficSampleInterval,
                          Clock& clock = steadyClock());
  // Stops sampling and waits for every sampler to end (at most one request's time-out
  // when a sample is in flight).
  ~trafficMonitor();
  trafficMonitor(const trafficMonitor&) = delete;
  trafficMonitor& operator=(const trafficMonitor&) = delete;

  // Ends any earlier sampler, zeroes the stats and samples `core` ("singbox" or "xray")
  // from now on. The blocked-connection count starts afresh.
  void start(const std::string& core);
  // Ends sampling: speeds 0 and Alive off at once; the totals and blocked count stay until
  // the next Start. Does not wait for a sample in flight, whose late result is discarded.
  void stop();
  // A copy of the latest values.
  TrafficStats get();

 private:
  // What one sampler carries from one sample to the next; only its ticker's thread
  // touches it.
  struct SamplerState {
    std::set<std::string> seenBlocked;
    int64_t prevUp = -1;
    int64_t prevDown = -1;
  };

  void sample(const std::string& core, uint64_t generation, SamplerState& state);

  const int port_;
  const std::chrono::milliseconds interval_;

  std::mutex controlMu_;  // serialises Start and Stop; taken before mu, never by the sampler

  std::mutex mu;
  // Guarded by mu.
  TrafficStats stats;
  // Bumped by every Start and Stop: a sample whose generation is no longer current has
  // been stopped and must not store what it read.
  uint64_t generation_ = 0;

  // Last member: destroyed first, while the rest is still there for a late sample.
  Ticker ticker_;
};

}  // namespace quillnet
