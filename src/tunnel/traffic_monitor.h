#pragma once
// Traffic counters of the running core for the control panel: a background sampler reads
// the core's totals (core_control.h) once per interval and keeps the latest values,
// speeds and liveness for Get().
//
// Locking: the monitor's own lock guards its state; it is held only to store a sample or
// copy the stats, never across a network call, a thread join or a call into other code,
// and the monitor never takes any other lock. Callers may hold the application lock while
// calling Get() (application lock, then monitor lock).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "tunnel/core_control.h"
#include "util/json.h"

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
  // comes one interval after Start).
  explicit trafficMonitor(int port = kCoreControlPort,
                          std::chrono::milliseconds interval = kTrafficSampleInterval);
  // Stops sampling and waits for every sampler thread to end (at most one request's
  // time-out when a sample is in flight).
  ~trafficMonitor();
  trafficMonitor(const trafficMonitor&) = delete;
  trafficMonitor& operator=(const trafficMonitor&) = delete;

  // Ends any earlier sampler, zeroes the stats and samples `core` ("singbox" or "xray")
  // from now on. The blocked-connection count starts afresh.
  void Start(const std::string& core);
  // Ends sampling: speeds 0 and Alive off at once; the totals and blocked count stay until
  // the next Start. Does not wait for the sampler thread, whose late result is discarded.
  void Stop();
  // A copy of the latest values.
  TrafficStats Get();

 private:
  struct Sampler {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void run(std::stop_token stop, std::string core, uint64_t generation);
  // Keeps an ended-but-unjoined sampler for later joining, and joins those already done.
  void retire(Sampler sampler);

  const int port_;
  const std::chrono::milliseconds interval_;

  std::mutex mu;
  // Guarded by mu.
  TrafficStats stats;
  // Bumped by every Start and Stop: a sampler whose generation is no longer current has
  // been stopped and must not store what it read.
  uint64_t generation_ = 0;
  Sampler current_;

  std::mutex retiredMu_;  // never held together with mu
  std::vector<Sampler> retired_;
};

}  // namespace quillnet
