#pragma once
// The one owner of the running core. Every start, stop and server switch of the program
// goes through here: it provisions the core's executable (outside any lock, and
// cancellable), walks a connection plan's attempts with their fallbacks (Xray to sing-box,
// TUN to the system proxy), hands the chosen executable and configuration to the runner,
// and starts and stops the traffic counters with the core.
//
// Ordering: starts and stops never interleave. A stop, or a newer start, overtakes a start
// that is still provisioning: its downloads end early and it never starts a core. A connect
// that must first fetch its profile claims its turn before the fetch (claim()), so that a
// stop or a newer connect asked for meanwhile overtakes it there too. A late exit of an old
// core changes nothing once a newer one runs (generations).
//
// Locks: `mu_` guards the small fields and is held for copies and for starting or stopping
// the traffic counters (whose own lock comes after it); `opMu_` is held across one runner
// call (a start or a stop of a process) and never across a download. The runner's exit
// report takes only `mu_`. Callers never hold the application's lock (this class does not
// know it).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/config_memo.h"
#include "core/app_config.h"
#include "core/connection_plan.h"
#include "tunnel/runner.h"
#include "tunnel/traffic_monitor.h"
#include "util/clock.h"
#include "util/error.h"

namespace quillnet {

struct ControllerOptions {
  RunnerOptions runner;  // its ensureBinary and onCoreExit are not used
  // Finds the core's executable, provisioning it when needed; must give up soon after
  // `stop` is requested.
  std::function<Result<std::string>(std::string_view core, std::stop_token stop)> ensureBinary;
  // The local ports every configuration gets, whatever the plan says (tests pick free ones).
  int proxyPort = kProxyPort;
  int controlPort = kCoreControlPort;
  std::chrono::milliseconds trafficInterval = kTrafficSampleInterval;
  // What the traffic samples are spaced by (the runner has runner.clock); must outlive the
  // controller.
  Clock* clock = &steadyClock();
};

// How a start ended when it succeeded.
struct TunnelStarted {
  std::string core;           // "singbox" or "xray": the core that runs now
  bool tun = false;           // whether it runs in TUN mode
  bool tunFellBack = false;   // TUN was refused: the system proxy is used instead
  bool xrayFellBack = false;  // Xray failed: sing-box runs instead
  Error xrayError;            // why Xray failed, when it did
};

class ConnectionController {
 public:
  explicit ConnectionController(ControllerOptions options);
  // Stops the core.
  ~ConnectionController();
  ConnectionController(const ConnectionController&) = delete;
  ConnectionController& operator=(const ConnectionController&) = delete;

  // Runs the plan's attempts in order. On failure returns the first attempt's error, or an
  // error of kind kCanceled when a stop or a newer start overtook this one (then no core
  // was started by it). A failed start leaves no core running, except when no attempt got
  // as far as the runner (its configuration could not be built), which changes nothing.
  //
  // With `expectedTicket`, the start goes ahead only when no start or stop was asked for
  // since ticket() returned that value; otherwise it fails as overtaken. The background
  // loops pass it, so that a disconnect made while they worked is not undone.
  //
  // The configurations are built from `profile`, or taken as built before for the same
  // profile value and options (a reconnect).
  Result<TunnelStarted> start(const ConnectionPlan& plan,
                              const std::shared_ptr<const AppConfigResp>& profile,
                              std::optional<uint64_t> expectedTicket = std::nullopt);
  // Counts the starts and stops asked for so far.
  uint64_t ticket();

  // A connect's turn, taken before it fetches its profile: the ticket to pass to start(),
  // and a token that is stopped as soon as a stop, a newer claim or start, or close()
  // overtakes it (the fetch should give up then).
  struct Claim {
    uint64_t ticket = 0;
    std::stop_token overtaken;
  };
  // Overtakes every claim and start still in progress. With `expectedTicket` (a background
  // loop's connect), only when no start or stop was asked for since ticket() returned it
  // and no other claim is still on its way; nullopt then, and when the controller is
  // closed. A claim stays open until start() is called with its ticket, release(), or
  // something overtakes it.
  std::optional<Claim> claim(std::optional<uint64_t> expectedTicket = std::nullopt);
  // Closes the claim that holds `ticket` when it ends without a start.
  void release(uint64_t ticket);
  // Whether nothing has overtaken the claim or start that holds `ticket`.
  bool current(uint64_t ticket);

  // Ends a start in progress, stops the core (and with it the system proxy) and the
  // traffic counters.
  void stop();
  // stop(), and every later start fails as overtaken: the program is shutting down.
  void close();

  // Asks a running sing-box core to make `tag` its selector's choice and drops the open
  // connections so that new ones take it. False when no core runs or the core refused.
  bool switchServer(std::string_view tag);

  RunnerStatus status();
  // Whether the running core (or the last one, once stopped) was started in TUN mode.
  bool tunMode();
  TrafficStats traffic();

 private:
  void coreExited(uint64_t generation);

  const ControllerOptions opts_;
  trafficMonitor traffic_;
  std::unique_ptr<TunnelRunner> runner_;
  ConfigMemo configs_;

  std::mutex opMu_;  // one runner call at a time

  std::mutex mu_;
  uint64_t ticket_ = 0;     // bumped by every claim, start and stop
  bool claimOpen_ = false;  // the claim holding ticket_ is still on its way to its start
  std::stop_source pending_;
  uint64_t coreGeneration_ = 0;  // the runner generation of the core we started last
  bool closed_ = false;
};

}  // namespace quillnet
