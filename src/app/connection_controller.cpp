/*
 * Keeps starts, stops and claims in order with a ticket: each successful claim, each start and
 * each stop raises `ticket_` under `mu_`, cancels the previous `pending_` source and installs a
 * fresh one. Older work learns it was overtaken through its stop token while it provisions, or
 * through current() once it holds `opMu_`. start() fetches the executable with no lock held, then
 * takes `opMu_` and checks the ticket again before it touches the runner. The runner's exit report
 * comes back through coreExited(), which stops the counters only for the generation started last.
 */
#include "app/connection_controller.h"

#include <utility>

#include "tunnel/core_control.h"

namespace quillnet {

namespace {
Error canceled() {
  return Error("запуск отменён", ErrorKind::kCanceled);
}
}  // namespace

ConnectionController::ConnectionController(ControllerOptions options)
    : opts_(std::move(options)), traffic_(opts_.controlPort, opts_.trafficInterval, *opts_.clock) {
  RunnerOptions ro = opts_.runner;
  // The executable is provisioned here, with this start's stop token, so the runner is handed a
  // ready path.
  ro.ensureBinary = nullptr;
  ro.onCoreExit = [this](uint64_t generation) { coreExited(generation); };
  runner_ = std::make_unique<TunnelRunner>(std::move(ro));
}

ConnectionController::~ConnectionController() {
  close();
  // `mu_` and `coreGeneration_` are declared after `runner_` and would be destroyed before it;
  // resetting `runner_` first keeps them alive while a late coreExited() runs.
  runner_.reset();  // joins the watchers, whose callbacks use this object
}

bool ConnectionController::current(uint64_t ticket) {
  std::lock_guard lock(mu_);
  // False once any later claim, start or stop has raised the ticket, or after close().
  return ticket == ticket_ && !closed_;
}

void ConnectionController::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  stop();
}

uint64_t ConnectionController::ticket() {
  std::lock_guard lock(mu_);
  return ticket_;
}

std::optional<ConnectionController::Claim> ConnectionController::claim(
    std::optional<uint64_t> expectedTicket) {
  std::lock_guard lock(mu_);
  if (closed_) return std::nullopt;
  // A background connect gives way to anything asked for since its ticket, and to a
  // connect that is already on its way.
  if (expectedTicket && (*expectedTicket != ticket_ || claimOpen_)) return std::nullopt;
  std::stop_source source;
  pending_.request_stop();  // an older claim still fetching, or a start provisioning
  pending_ = source;
  claimOpen_ = true;
  // For example, with `ticket_` at 4 this claim gets 5; a stop made during its fetch raises
  // `ticket_` to 6, so current(5) turns false.
  return Claim{++ticket_, source.get_token()};
}

void ConnectionController::release(uint64_t ticket) {
  std::lock_guard lock(mu_);
  // An overtaken claim's release changes nothing: whatever overtook it already set `claimOpen_`
  // for its own ticket.
  if (ticket == ticket_) claimOpen_ = false;
}

Result<TunnelStarted> ConnectionController::start(
    const ConnectionPlan& requested, const std::shared_ptr<const AppConfigResp>& profile,
    std::optional<uint64_t> expectedTicket) {
  // A copy, so that the ports forced below leave the caller's plan as it was.
  ConnectionPlan plan = requested;
  plan.proxyPort = opts_.proxyPort;
  plan.singbox.ProxyPort = opts_.proxyPort;
  plan.singbox.ClashAPIPort = opts_.controlPort;
  plan.xray.ProxyPort = opts_.proxyPort;
  plan.xray.MetricsPort = opts_.controlPort;

  uint64_t ticket = 0;
  std::stop_source source;
  {
    std::lock_guard lock(mu_);
    // This is checked before the increment: a claim's ticket equals `ticket_` only when nothing
    // came after it. Setting `claimOpen_` to false then hands the claim's turn to this start.
    if (expectedTicket && *expectedTicket != ticket_) return fail(canceled());
    ticket = ++ticket_;
    claimOpen_ = false;
    pending_.request_stop();  // an older start still provisioning gives up
    pending_ = source;
    if (closed_) return fail(canceled());
  }

  std::optional<Error> firstError;
  std::optional<Error> lastError;
  TunnelStarted out;
  for (size_t i = 0; i < plan.attempts.size(); ++i) {
    const CoreAttempt& attempt = plan.attempts[i];
    if (i > 0) {
      // A later attempt runs only when its rule allows it. For kTunRefused, the previous attempt
      // must have failed with kTunPrivileges; otherwise the loop ends and the first error is
      // returned.
      const bool go = attempt.after == CoreAttempt::After::kAnyFailure ||
                      (attempt.after == CoreAttempt::After::kTunRefused && lastError &&
                       lastError->is(ErrorKind::kTunPrivileges));
      if (!go) break;
    }
    auto config = configs_.build(plan, attempt, profile);
    std::optional<Error> err;
    if (!config) {
      err = config.error();
    } else {
      auto exe = opts_.ensureBinary ? opts_.ensureBinary(attempt.core, source.get_token())
                                    : Result<std::string>(fail("ядро не настроено"));
      std::lock_guard op(opMu_);
      // A stop that arrived during provisioning wins here, even when ensureBinary did not heed the
      // token.
      if (!current(ticket)) return fail(canceled());
      if (!exe) {
        // Like a start that failed in the runner: whatever ran before is stopped.
        runner_->stop();
        traffic_.stop();
        err = exe.error();
      } else {
        auto generation =
            runner_->startCore({attempt.core, *exe, *config, plan.proxyPort, attempt.tun});
        if (generation) {
          {
            // Together, so that a late exit report of the core this one replaced cannot
            // stop the new counters.
            std::lock_guard lock(mu_);
            coreGeneration_ = *generation;
            traffic_.start(attempt.core);
          }
          out.core = attempt.core;
          out.tun = attempt.tun;
          // Suppose the plan is Xray in TUN mode, then sing-box. If Xray fails and sing-box
          // starts, the cores differ, so this counts as an Xray fallback. If instead the same core
          // starts again after a failure, it counts as a TUN fallback.
          if (firstError && attempt.core != plan.attempts.front().core) {
            out.xrayFellBack = true;
            out.xrayError = *firstError;
          } else if (firstError) {
            out.tunFellBack = true;
          }
          return out;
        }
        traffic_.stop();
        err = generation.error();
      }
    }
    if (!firstError) firstError = err;
    lastError = err;
  }
  // Reached with an empty attempts list, or when every attempt failed or a rule ended the loop.
  return fail(firstError ? *firstError : Error("нет способа запуска ядра"));
}

void ConnectionController::stop() {
  {
    std::lock_guard lock(mu_);
    // Raising the ticket makes a start that is past provisioning fail its current() check.
    ++ticket_;
    claimOpen_ = false;
    pending_.request_stop();
  }
  // Waits for a runner call in progress to finish, so a start and this stop never overlap.
  std::lock_guard op(opMu_);
  runner_->stop();
  traffic_.stop();
}

bool ConnectionController::switchServer(std::string_view tag) {
  std::lock_guard op(opMu_);
  if (!runner_->status().running) return false;
  if (!clashSwitchProxy(kSelectorTag, tag, opts_.controlPort)) return false;
  clashCloseConnections(opts_.controlPort);
  return true;
}

RunnerStatus ConnectionController::status() {
  return runner_->status();
}

bool ConnectionController::tunMode() {
  return runner_->tunMode();
}

TrafficStats ConnectionController::traffic() {
  return traffic_.get();
}

void ConnectionController::coreExited(uint64_t generation) {
  std::lock_guard lock(mu_);
  // A report from an earlier generation arrives after the new core has started, so it must leave
  // the new counters running.
  if (generation != coreGeneration_) return;
  // The counters of a core that is gone would only ever read "not alive".
  traffic_.stop();
}

}  // namespace quillnet
