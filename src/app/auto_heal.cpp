#include "app/auto_heal.h"

#include <optional>
#include <utility>
#include <vector>

#include "core/fallback_server.h"
#include "core/server_catalogue.h"
#include "tunnel/e2e_check.h"
#include "util/core_names.h"

namespace quillnet {

namespace {

std::vector<NodeInfo> fallbackNodes(const AppConfigResp& profile) {
  std::vector<NodeInfo> out;
  if (auto nodes = extractServerNodes(profile.SingboxConfig)) {
    out.reserve(nodes->size());
    for (const auto& n : *nodes) out.push_back(toNodeInfo(n));
  }
  return out;
}

// What a reconnect needs, copied under the lock together with the change it follows.
struct SavedLogin {
  std::string token;
  bool familySafe = false;
  bool adBlock = false;
};

SavedLogin loginOf(const savedState& s) {
  return {s.Token, s.FamilySafe, s.AdBlock};
}

}  // namespace

int autoHealProbePort(int proxyPort, bool tunMode) {
  return tunMode ? 0 : proxyPort;
}

AutoHealLoop::AutoHealLoop(AppState& state, ConnectionController& controller, Reconnect reconnect,
                           AutoHealOptions options)
    : state_(state),
      controller_(controller),
      reconnect_(std::move(reconnect)),
      options_(std::move(options)) {}

AutoHealLoop::~AutoHealLoop() {
  stop();
}

void AutoHealLoop::start(std::chrono::milliseconds interval) {
  ticker_.start(interval, [this] { tick(); });
}

void AutoHealLoop::stop() {
  ticker_.stop();
}

bool AutoHealLoop::check(int port) {
  return CheckTunnelE2E(options_.probeUrl, port, options_.checkTimeout, options_.stop).ok;
}

void AutoHealLoop::tick() {
  // The ticket first: any start or stop asked for after this point makes the round's
  // repairs stand down, since it knows better than a check made before it.
  const uint64_t ticket = controller_.ticket();
  const RunnerStatus rs = controller_.status();
  const bool tun = controller_.tunMode();
  const AppData d = state_.get();
  const savedState& s = d.saved;
  const bool enabled = !s.NoAutoHeal || s.StealthMode;  // stealth mode forces it on
  const bool paused = d.pauseUntil != std::chrono::system_clock::time_point{};
  if (!rs.running || paused || !enabled || !d.profile) {
    failures_ = 0;
    return;
  }
  const AppConfigResp& profile = *d.profile;
  const bool xrayInUse = xrayCoreActive(s.Core, profile);
  const std::string current = s.SelectedServer;
  const int port = autoHealProbePort(rs.proxyPort, tun);

  if (check(port)) {
    failures_ = 0;
    return;
  }
  auto overtaken = [&] { return options_.stop.stop_requested() || controller_.ticket() != ticket; };
  if (overtaken()) return;
  const int failures = ++failures_;
  if (failures < (s.StealthMode ? 1 : 2)) return;

  const std::string candidate =
      PickFallbackServer(fallbackNodes(profile), current, s.PreferredByNet, kPreferredNetKey);
  const bool haveCandidate = !candidate.empty() && candidate != current;

  if (!xrayInUse && haveCandidate && controller_.switchServer(candidate)) {
    (void)state_.update([&](AppData& a) {
      a.saved.SelectedServer = candidate;
      a.note = "⚡ Бесшовное переключение: " + candidate;
    });
    if (check(port)) {
      failures_ = 0;
      return;
    }
    if (overtaken()) return;
  }

  if (failures < kAutoHealEscalateAt) return;
  // The reconnect uses what the state holds after the change (kept for this run even when
  // it could not be written to the file).
  std::optional<SavedLogin> login;
  if (!xrayInUse && !profile.XrayOutbounds.empty()) {
    login = loginOf(state_
                        .update([&](AppData& a) {
                          a.saved.Core = kXrayCore;
                          a.saved.SelectedServer.clear();
                          a.note = "🔄 Автолечение: Xray + XHTTP";
                        })
                        .data.saved);
  } else if (haveCandidate) {
    login = loginOf(state_
                        .update([&](AppData& a) {
                          a.saved.SelectedServer = candidate;
                          a.note = "🔄 Автолечение: переключено на " + candidate;
                        })
                        .data.saved);
  }
  if (!login) return;  // nothing else to try: the counter stays
  if (reconnect_) reconnect_(login->token, login->familySafe, login->adBlock, ticket);
  failures_ = 0;
}

}  // namespace quillnet
