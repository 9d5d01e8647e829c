// What the connection routes do besides connecting: server and core choice, pause and
// resume, scenarios, exit rotation and the latency probe.

#include <algorithm>
#include <utility>

#include "app/desktop_app.h"
#include "core/server_catalogue.h"
#include "tunnel/latency_probe.h"
#include "util/core_names.h"
#include "util/strings.h"

namespace quillnet {

namespace {

constexpr int64_t kMaxPauseMinutes = int64_t{100} * 366 * 24 * 60;

std::vector<ServerNode> currentServers(const AppData& d) {
  auto list = serverList(d.profile.get(), d.saved.Core);
  return list ? *list : std::vector<ServerNode>{};
}

}  // namespace

void desktopApp::saveAndReconnect(const AppState::Edit& edit) {
  savedState s;
  (void)state_.update([&](AppData& d) {
    edit(d);
    s = d.saved;
  });
  if (s.Token.empty() || !services_.controller || !services_.controller->status().running) {
    return;
  }
  connectNow(s.Token, s.FamilySafe, s.AdBlock);
}

void desktopApp::setRuBypassOnly(bool on) {
  (void)state_.update([&](AppData& d) { d.saved.NoRuBypass = !on; });
}

void desktopApp::refreshRoute() {
  if (auto r = refreshProfile(true); !r) {
    (void)state_.update(
        [&](AppData& d) { d.note = "Не удалось обновить: " + r.error().message(); });
  }
}

void desktopApp::switchOrReconnect(const std::string& tag) {
  const AppData d = state_.get();
  if (d.saved.Token.empty() || !services_.controller || !services_.controller->status().running) {
    return;
  }
  const bool singbox = !(d.profile && xrayCoreActive(d.saved.Core, *d.profile));
  if (singbox && services_.controller->switchServer(tag)) return;
  connectNow(d.saved.Token, d.saved.FamilySafe, d.saved.AdBlock);
}

void desktopApp::selectServer(const std::string& tag) {
  const std::string trimmed(trimSpace(tag));
  (void)state_.update([&](AppData& d) { d.saved.SelectedServer = trimmed; });
  switchOrReconnect(trimmed);
}

void desktopApp::selectCore(const std::string& core) {
  const std::string chosen(core == kXrayCore ? kXrayCore : kSingboxCore);
  saveAndReconnect([&](AppData& d) {
    d.saved.Core = chosen;
    d.saved.SelectedServer.clear();
  });
}

void desktopApp::pause(int64_t minutes) {
  const uint64_t epoch = ++pauseEpoch_;
  pauseTimer_.stop();
  if (minutes > 0) {
    // A century is as good as forever, and keeps the clock arithmetic in range.
    const auto length = services_.pauseMinute * std::min<int64_t>(minutes, kMaxPauseMinutes);
    (void)state_.update([&](AppData& d) {
      d.pauseUntil = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
          std::chrono::system_clock::now() + length);
    });
    pauseTimer_.start(length, [this, epoch] {
      // The reconnect can take a while: it runs as a task of its own, so that stopping
      // the timer never waits for it.
      tasks_.spawn([this, epoch](std::stop_token) {
        if (pauseEpoch_ == epoch) resume();
      });
    });
    disconnect();
    return;
  }
  const Updated stored = state_.update([](AppData& d) { d.pauseUntil = {}; });
  if (!stored.data.saved.Token.empty()) requestResumeReconnect();
}

void desktopApp::requestResumeReconnect() {
  {
    std::lock_guard lock(resumeMu_);
    resumeWanted_ = true;
    if (resumeRunning_) return;  // the task that runs takes this request too
    resumeRunning_ = true;
  }
  const bool spawned = tasks_.spawn([this](std::stop_token stop) {
    // One task at a time: requests that come while it connects are folded into one more
    // reconnect after it, made with the settings of that moment.
    while (!stop.stop_requested()) {
      {
        std::lock_guard lock(resumeMu_);
        if (!resumeWanted_) {
          resumeRunning_ = false;
          return;
        }
        resumeWanted_ = false;
      }
      reconnectSaved();
    }
    std::lock_guard lock(resumeMu_);
    resumeRunning_ = false;
  });
  if (!spawned) {
    std::lock_guard lock(resumeMu_);
    resumeRunning_ = false;
  }
}

void desktopApp::resume() {
  // The ticket of the moment the pause ran out: a connect or disconnect the user asks for
  // while this reconnect fetches the profile has the last word, so that a disconnect made
  // just as the pause ends is not undone by it.
  const std::optional<uint64_t> ticket =
      services_.controller ? std::optional<uint64_t>(services_.controller->ticket()) : std::nullopt;
  (void)state_.update([](AppData& d) { d.pauseUntil = {}; });
  const savedState s = state_.get().saved;
  if (s.Token.empty()) return;
  connectNow(s.Token, s.FamilySafe, s.AdBlock, ticket);
}

void desktopApp::applyScenarioRoute(const std::string& id) {
  saveAndReconnect([&](AppData& d) {
    if (auto note = applyScenario(d.saved, id)) d.note = std::move(*note);
  });
}

void desktopApp::rotateExit() {
  bool moved = false;
  const Updated stored = state_.update([&](AppData& d) {
    const auto next = nextExitServer(currentServers(d), d.saved.SelectedServer);
    if (!next) return;
    d.saved.SelectedServer = next->Tag;
    d.note = "🔄 Выходной IP изменён: " + next->Label;
    moved = true;
  });
  // The server the state now holds, whether or not it reached the file.
  if (moved) switchOrReconnect(stored.data.saved.SelectedServer);
}

std::map<std::string, int64_t> desktopApp::pingServers(std::chrono::milliseconds timeout) {
  return quillnet::pingServers(currentServers(state_.get()), timeout);
}

}  // namespace quillnet
