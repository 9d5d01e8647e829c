// Self-update: the check (on demand and every few hours), the note it leaves for the page,
// and the install with its restart.

#include "app/update_flow.h"

#include <mutex>
#include <string>

#include "core/settings_rules.h"
#include "core/token.h"
#include "service/update_check.h"
#include "util/app_version.h"
#include "util/log.h"

namespace quillnet {

namespace {

std::string channelOf(const savedState& s) {
  return normalizeChannel(s.UpdateChannel);
}

}  // namespace

UpdateFlow::UpdateFlow(AppContext ctx, ConnectionFlow& connection, QuitSignal& quit)
    : ctx_(std::move(ctx)), connection_(connection), quit_(quit) {}

void UpdateFlow::checkAndMaybeInstall(bool automatic) {
  const savedState s = ctx_.state.get().saved;
  const ParsedToken parsed = ParseToken(s.Token, ctx_.defaultBase(), ctx_.defaultBase());
  const std::string base = parsed.base.empty() ? ctx_.defaultBase() : parsed.base;

  UpdateInfo info;
  info.Current = std::string(appVersion());
  if (ctx_.service()) {
    info = checkDesktopUpdateCh(*ctx_.service(), ctx_.dataDir, base, channelOf(s), ctx_.hwid,
                                ctx_.shutdown);
  }

  bool noAuto = false;
  (void)ctx_.state.update([&](AppData& d) {
    noAuto = d.saved.NoAutoUpdate;
    d.update = encodeUpdateInfo(info);
    if (info.Available && (!automatic || noAuto)) {
      d.updMsg = "Доступна версия " + info.Latest;
    } else if (!info.Available && !automatic) {
      d.updMsg = "У вас последняя версия " + std::string(appVersion());
    }
  });
  if (info.Available && automatic && !noAuto) installUpdate();
}

// A refused claim leaves the note alone: it tells how the install that holds the claim is
// going.
bool UpdateFlow::claimUpdate() {
  return !updateBusy_.exchange(true);
}

void UpdateFlow::installUpdate() {
  if (claimUpdate()) runInstall();
}

void UpdateFlow::startInstallUpdate() {
  // Claimed here, not in the task, so that the reply to a second request already says
  // that one is running.
  if (!claimUpdate()) return;
  if (!ctx_.tasks.spawn([this](std::stop_token) { runInstall(); })) updateBusy_ = false;
}

void UpdateFlow::runInstall() {
  const bool wasRunning = ctx_.controller() && ctx_.controller()->status().running;
  std::string channel;
  (void)ctx_.state.update([&](AppData& d) {
    d.updMsg = "Скачиваю и устанавливаю обновление…";
    channel = channelOf(d.saved);
  });
  // The tunnel goes down only for an offer that is worth downloading.
  bool stopped = false;
  auto stopTunnel = [&] {
    if (ctx_.controller()) ctx_.controller()->stop();
    stopped = true;
  };

  Status st =
      ctx_.services.installDesktopUpdate
          ? ctx_.services.installDesktopUpdate(wasRunning, channel, stopTunnel, ctx_.shutdown)
          : Status(fail("установка обновлений недоступна"));
  if (st) {
    (void)ctx_.state.update([](AppData& d) { d.updMsg = "Обновление установлено, перезапуск…"; });
    // The claim stays taken: the swapped files belong to the program now starting.
    quit_.post();
    return;
  }
  const bool declined = st.error().is(ErrorKind::kDeclined);
  logLine(
      std::string(declined ? "the update was not installed: " : "installing the update failed: ") +
      st.error().message());
  (void)ctx_.state.update([&](AppData& d) {
    d.updMsg =
        (declined ? "Обновление не установлено: " : "Не удалось обновить: ") + st.error().message();
  });
  updateBusy_ = false;
  if (wasRunning && stopped && !ctx_.shutdown.stop_requested()) connection_.reconnectSaved();
}

void UpdateFlow::startUpdateLoop() {
  ctx_.tasks.spawn([this](std::stop_token stop) {
    auto pause = [&](std::chrono::milliseconds d) {
      return ctx_.services.clock->sleepFor(stop, d);
    };
    if (!pause(ctx_.settings.intervals.updateFirst)) return;
    do {
      checkAndMaybeInstall(true);
    } while (pause(ctx_.settings.intervals.updateEvery));
  });
}

}  // namespace quillnet
