// Pausing and the ready-made scenarios.

#include "app/pause_flow.h"

#include <algorithm>
#include <utility>

#include "core/settings_rules.h"

namespace quillnet {

namespace {

constexpr int64_t kMaxPauseMinutes = int64_t{100} * 366 * 24 * 60;

}  // namespace

PauseFlow::PauseFlow(AppContext ctx, ConnectionFlow& connection)
    : ctx_(std::move(ctx)), connection_(connection) {}

void PauseFlow::stop() {
  pauseTimer_.stop();
}

void PauseFlow::endPause() {
  (void)ctx_.state.update([](AppData& d) { d.pauseUntil = {}; });
  ++pauseEpoch_;
  pauseTimer_.stop();
}

void PauseFlow::pause(int64_t minutes) {
  const uint64_t epoch = ++pauseEpoch_;
  pauseTimer_.stop();
  if (minutes > 0) {
    // A century is as good as forever, and keeps the clock arithmetic in range.
    const auto length = ctx_.services.pauseMinute * std::min<int64_t>(minutes, kMaxPauseMinutes);
    (void)ctx_.state.update([&](AppData& d) {
      d.pauseUntil = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
          std::chrono::system_clock::now() + length);
    });
    pauseTimer_.start(length, [this, epoch] {
      // The reconnect can take a while: it runs as a task of its own, so that stopping
      // the timer never waits for it.
      ctx_.tasks.spawn([this, epoch](std::stop_token) {
        if (pauseEpoch_ == epoch) resume();
      });
    });
    connection_.disconnect();
    return;
  }
  const Updated stored = ctx_.state.update([](AppData& d) { d.pauseUntil = {}; });
  if (!stored.data.saved.Token.empty()) requestResumeReconnect();
}

void PauseFlow::requestResumeReconnect() {
  {
    std::lock_guard lock(resumeMu_);
    resumeWanted_ = true;
    if (resumeRunning_) return;  // the task that runs takes this request too
    resumeRunning_ = true;
  }
  const bool spawned = ctx_.tasks.spawn([this](std::stop_token stop) {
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
      connection_.reconnectSaved();
    }
    std::lock_guard lock(resumeMu_);
    resumeRunning_ = false;
  });
  if (!spawned) {
    std::lock_guard lock(resumeMu_);
    resumeRunning_ = false;
  }
}

void PauseFlow::resume() {
  // The ticket of the moment the pause ran out: a connect or disconnect the user asks for
  // while this reconnect fetches the profile has the last word, so that a disconnect made
  // just as the pause ends is not undone by it.
  const std::optional<uint64_t> ticket =
      ctx_.controller() ? std::optional<uint64_t>(ctx_.controller()->ticket()) : std::nullopt;
  (void)ctx_.state.update([](AppData& d) { d.pauseUntil = {}; });
  const savedState s = ctx_.state.get().saved;
  if (s.Token.empty()) return;
  connection_.connectNow(s.Token, s.FamilySafe, s.AdBlock, ticket);
}

void PauseFlow::applyScenarioRoute(const std::string& id) {
  connection_.saveAndReconnect([&](AppData& d) {
    if (auto note = applyScenario(d.saved, id)) d.note = std::move(*note);
  });
}

}  // namespace quillnet
