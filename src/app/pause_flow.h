#pragma once
// Pausing the tunnel for a while and the ready-made scenarios: a pause stops the tunnel and
// reconnects when it runs out (or at once, when it is ended by hand); a scenario saves its
// settings and reconnects a running tunnel.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "app/app_context.h"
#include "app/connection_flow.h"
#include "util/timer.h"

namespace quillnet {

class PauseFlow {
 public:
  // `connection` must outlive this object.
  PauseFlow(AppContext ctx, ConnectionFlow& connection);
  PauseFlow(const PauseFlow&) = delete;
  PauseFlow& operator=(const PauseFlow&) = delete;

  // Pauses for `minutes` (disconnecting); zero or less ends a pause and reconnects.
  void pause(int64_t minutes);
  // A tunnel start ends any pause: its timer must not reconnect later.
  void endPause();
  void applyScenarioRoute(const std::string& id);
  // Stops the pause timer.
  void stop();

 private:
  void resume();
  // The reconnect that ends a pause at once: at most one runs, and requests made while it
  // runs are folded into at most one more.
  void requestResumeReconnect();

  const AppContext ctx_;
  ConnectionFlow& connection_;
  // Bumped by every pause request and every tunnel start: a pause timer armed before
  // either has nothing left to end.
  std::atomic<uint64_t> pauseEpoch_{0};
  std::mutex resumeMu_;
  bool resumeWanted_ = false;   // a reconnect was asked for and not yet begun
  bool resumeRunning_ = false;  // the task that makes them runs
  Timer pauseTimer_{*ctx_.services.clock};
};

}  // namespace quillnet
