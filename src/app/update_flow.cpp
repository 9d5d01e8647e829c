// Self-update: the check (on demand and every few hours), the note it leaves for the page,
// and the install with its restart.

#include <condition_variable>
#include <mutex>
#include <string>

#include "app/desktop_app.h"
#include "core/token.h"
#include "service/update_check.h"
#include "util/app_version.h"
#include "util/log.h"

namespace quillnet {

namespace {

std::string channelOf(const savedState& s) {
  return s.UpdateChannel == "beta" ? "beta" : "stable";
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

bool desktopApp::claimUpdate() {
  if (!updateBusy_.exchange(true)) return true;
  (void)state_.update([](AppData& d) { d.updMsg = "Обновление уже устанавливается"; });
  return false;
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
  if (services_.controller) services_.controller->stop();

  Status st = services_.installDesktopUpdate
                  ? services_.installDesktopUpdate(wasRunning, channel, shutdown_.get_token())
                  : Status(fail("установка обновлений недоступна"));
  if (st) {
    (void)state_.update([](AppData& d) { d.updMsg = "Обновление установлено, перезапуск…"; });
    // The claim stays taken: the swapped files belong to the program now starting.
    quitCh.post();
    return;
  }
  logLine("installing the update failed: " + st.error().message());
  (void)state_.update(
      [&](AppData& d) { d.updMsg = "Не удалось обновить: " + st.error().message(); });
  updateBusy_ = false;
  if (wasRunning && !shutdown_.get_token().stop_requested()) reconnectSaved();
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
