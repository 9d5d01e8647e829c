#pragma once
// Auto-heal: a core can be alive and still carry nothing (its server blocked, overloaded
// or gone). Every interval the loop sends one request through the tunnel; when checks keep
// failing it repairs the connection in growing steps: first a live switch of the sing-box
// selector to another server (no restart), then, from the third failure in a row, a
// reconnect with the Xray core or on another server. What it changes (server, core) is
// saved and stays in force.
//
// It acts only through the application state's update() and the controller's commands,
// holds no lock across a check, a control call or a reconnect, and its reconnects never
// undo a stop or start that someone else asked for while it worked.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "app/app_state.h"
#include "app/connection_controller.h"
#include "util/timer.h"

namespace quillnet {

// The key of this client in the saved preferred-server map (PreferredByNet). The map is
// only read here: a value present in "state.json" is honoured, none is ever written.
inline constexpr const char* kPreferredNetKey = "desktop";

// Consecutive failures after which the loop reconnects instead of switching live.
inline constexpr int kAutoHealEscalateAt = 3;

struct AutoHealOptions {
  std::string probeUrl;  // plain-HTTP address that answers 204 (Settings.probeUrl)
  std::chrono::milliseconds checkTimeout{5000};
  // Shutdown: a check in flight ends at once, and a check that failed for that reason
  // leads to no repair.
  std::stop_token stop;
  // The loop's clock; must outlive the loop.
  Clock* clock = &steadyClock();
};

// The local port the check goes through: none (0, directly) in TUN mode, where the
// system's routes already lead into the tunnel, else the core's proxy port.
int autoHealProbePort(int proxyPort, bool tunMode);

class AutoHealLoop {
 public:
  // Reconnects with these saved values (connectNow); the core may start only while the
  // controller's ticket is still `ticket`. Runs on the loop's thread, which waits for it.
  using Reconnect =
      std::function<void(const std::string& token, bool familySafe, bool adBlock, uint64_t ticket)>;

  // `state` and `controller` must outlive the loop.
  AutoHealLoop(AppState& state, ConnectionController& controller, Reconnect reconnect,
               AutoHealOptions options);
  // Stops the loop and waits for a round in progress.
  ~AutoHealLoop();
  AutoHealLoop(const AutoHealLoop&) = delete;
  AutoHealLoop& operator=(const AutoHealLoop&) = delete;

  // A round every `interval`, the first one interval from now.
  void start(std::chrono::milliseconds interval);
  void stop();

  // One round (what the loop runs each interval); for tests that step the loop.
  void tick();
  // Failed checks in a row.
  int failures() const { return failures_.load(); }

 private:
  bool check(int port);

  AppState& state_;
  ConnectionController& controller_;
  const Reconnect reconnect_;
  const AutoHealOptions options_;
  std::atomic<int> failures_{0};
  Ticker ticker_{*options_.clock};
};

}  // namespace quillnet
