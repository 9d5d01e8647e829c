// What the connection routes do besides connecting: server and core choice, exit rotation
// and the latency probe.

#include <algorithm>
#include <utility>

#include "app/connection_flow.h"
#include "core/server_catalogue.h"
#include "core/settings_rules.h"
#include "core/settings_table.h"
#include "tunnel/latency_probe.h"
#include "util/core_names.h"
#include "util/strings.h"

namespace quillnet {

namespace {

// Yields an empty list when serverList gives nothing, for example when no profile is stored yet.
std::vector<ServerNode> currentServers(const AppData& d) {
  auto list = serverList(d.profile.get(), d.saved.Core);
  return list ? *list : std::vector<ServerNode>{};
}

}  // namespace

// The settings are copied inside the same update that applies the edit, so the reconnect uses
// exactly what was stored, even if the file write failed. With no token, no controller or no
// running core, the change is only saved.
void ConnectionFlow::saveAndReconnect(const AppState::Edit& edit) {
  savedState s;
  (void)ctx_.state.update([&](AppData& d) {
    edit(d);
    s = d.saved;
  });
  if (s.Token.empty() || !ctx_.controller() || !ctx_.controller()->status().running) {
    return;
  }
  connectNow(s.Token, s.FamilySafe, s.AdBlock);
}

void ConnectionFlow::setRuBypassOnly(bool on) {
  (void)ctx_.state.update([&](AppData& d) { applySwitches(d.saved, {{"ru_bypass", on}}); });
}

void ConnectionFlow::refreshRoute() {
  if (auto r = refreshProfile(true); !r) {
    (void)ctx_.state.update(
        [&](AppData& d) { d.note = "Не удалось обновить: " + r.error().message(); });
  }
}

// Sing-box (and the case with no profile) first tries a live selector switch. A refused switch or
// an active Xray core leads to a full reconnect with the saved login.
void ConnectionFlow::switchOrReconnect(const std::string& tag) {
  const AppData d = ctx_.state.get();
  if (d.saved.Token.empty() || !ctx_.controller() || !ctx_.controller()->status().running) {
    return;
  }
  const bool singbox = !(d.profile && xrayCoreActive(d.saved.Core, *d.profile));
  if (singbox && ctx_.controller()->switchServer(tag)) return;
  connectNow(d.saved.Token, d.saved.FamilySafe, d.saved.AdBlock);
}

void ConnectionFlow::selectServer(const std::string& tag) {
  const std::string trimmed(trimSpace(tag));
  (void)ctx_.state.update([&](AppData& d) { d.saved.SelectedServer = trimmed; });
  switchOrReconnect(trimmed);
}

// Any name other than the Xray core's falls back to sing-box.
void ConnectionFlow::selectCore(const std::string& core) {
  const std::string chosen(core == kXrayCore ? kXrayCore : kSingboxCore);
  saveAndReconnect([&](AppData& d) {
    d.saved.Core = chosen;
    d.saved.SelectedServer.clear();
  });
}

// The next server is chosen inside the edit, from the same state it changes. When nextExitServer
// finds none, nothing is changed and no switch follows.
void ConnectionFlow::rotateExit() {
  bool moved = false;
  const Updated stored = ctx_.state.update([&](AppData& d) {
    const auto next = nextExitServer(currentServers(d), d.saved.SelectedServer);
    if (!next) return;
    d.saved.SelectedServer = next->Tag;
    d.note = "🔄 Выходной IP изменён: " + next->Label;
    moved = true;
  });
  // The server the state now holds, whether or not it reached the file.
  if (moved) switchOrReconnect(stored.data.saved.SelectedServer);
}

// The servers are read from a copy of the state, so no lock is held while the probes wait up to
// `timeout`.
std::map<std::string, int64_t> ConnectionFlow::pingServers(std::chrono::milliseconds timeout) {
  return quillnet::pingServers(currentServers(ctx_.state.get()), timeout);
}

}  // namespace quillnet
