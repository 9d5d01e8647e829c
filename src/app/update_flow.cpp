// Self-update: the check (on demand and every few hours), the note it leaves for the page,
// and the install with its restart.

#include <condition_variable>
#include <mutex>
#include <string>

#include "app/desktop_app.h"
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

void desktopApp::checkAndMaybeInstall(bool automatic) {
  const savedState s = state_.get().saved;
  const ParsedToken parsed = ParseToken(s.Token, defaultBase(), defaultBase());
  const std::string base = parsed.base.empty() ? defaultBase() : parsed.base;

  UpdateInfo info;
  info.Current = std::string(appVersion());
  if (services_.service) {
    info = checkDesktopUpdateCh(*services_.service, dataDir, base, channelOf(s), hwid,
                                shutdown_.get_token());
  }

  bool noAuto = false;
  (void)state_.update([&](AppData& d) {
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
bool desktopApp::claimUpdate() {
  return !updateBusy_.exchange(true);
}

void desktopApp::installUpdate() {
  if (claimUpdate()) runInstall();
}

void desktopApp::startInstallUpdate() {
  // Claimed here, not in the task, so that the reply to a second request already says
  // that one is running.
  if (!claimUpdate()) return;
  if (!tasks_.spawn([this](std::stop_token) { runInstall(); })) updateBusy_ = false;
}

void desktopApp::runInstall() {
  const bool wasRunning = services_.controller && services_.controller->status().running;
  std::string channel;
  (void)state_.update([&](AppData& d) {
    d.updMsg = "Скачиваю и устанавливаю обновление…";
    channel = channelOf(d.saved);
  });
  // The tunnel goes down only for an offer that is worth downloading.
  bool stopped = false;
  auto stopTunnel = [&] {
    if (services_.controller) services_.controller->stop();
    stopped = true;
  };

  Status st =
      services_.installDesktopUpdate
          ? services_.installDesktopUpdate(wasRunning, channel, stopTunnel, shutdown_.get_token())
          : Status(fail("установка обновлений недоступна"));
  if (st) {
    (void)state_.update([](AppData& d) { d.updMsg = "Обновление установлено, перезапуск…"; });
    // The claim stays taken: the swapped files belong to the program now starting.
    quitCh.post();
    return;
  }
  const bool declined = st.error().is(ErrorKind::kDeclined);
  logLine(
      std::string(declined ? "the update was not installed: " : "installing the update failed: ") +
      st.error().message());
  (void)state_.update([&](AppData& d) {
    d.updMsg =
        (declined ? "Обновление не установлено: " : "Не удалось обновить: ") + st.error().message();
  });
  updateBusy_ = false;
  if (wasRunning && stopped && !shutdown_.get_token().stop_requested()) reconnectSaved();
}

void desktopApp::startUpdateLoop() {
  tasks_.spawn([this](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // wait_for answers false alike on time-out and on stop: ask the token afterwards.
    auto pause = [&](std::chrono::milliseconds d) {
      cv.wait_for(lock, stop, d, [] { return false; });
      return !stop.stop_requested();
    };
    if (!pause(settings.intervals.updateFirst)) return;
    do {
      checkAndMaybeInstall(true);
    } while (pause(settings.intervals.updateEvery));
  });
}

}  // namespace quillnet
