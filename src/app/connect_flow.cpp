// Connecting: the user-level connect (save, fetch the profile, report refusals in words the
// user understands, start), the tunnel start with its fallbacks, and the one retry after a
// start from the offline copy.

#include <mutex>
#include <utility>

#include "app/connection_flow.h"
#include "core/connection_plan.h"
#include "core/server_catalogue.h"
#include "core/token.h"
#include "service/profile.h"
#include "service/telemetry.h"
#include "util/core_names.h"
#include "util/log.h"
#include "util/strings.h"

namespace quillnet {

namespace {

constexpr size_t kPingErrorBytes = 80;

std::string firstBytes(const std::string& text, size_t n) {
  return text.size() > n ? text.substr(0, n) : text;
}

std::string httpStatusText(int status) {
  return "сервер вернул HTTP " + std::to_string(status);
}

bool hasUserId(const AppConfigResp& p) {
  return p.UserID && *p.UserID > 0;
}

}  // namespace

ConnectionFlow::ConnectionFlow(AppContext ctx, std::function<void()> endPause)
    : ctx_(std::move(ctx)), endPause_(std::move(endPause)) {}

void ConnectionFlow::sendPing(const std::string& base, int64_t userId, const std::string& core,
                              const std::string& lang, const std::string& err) {
  if (!ctx_.service()) return;
  DesktopPing ping;
  ping.userId = userId;
  ping.core = core;
  ping.lang = lang;
  ping.err = err;
  ping.node = ctx_.state.get().saved.SelectedServer;
  ctx_.tasks.spawn([this, base, ping](std::stop_token) mutable {
    ping.net = ctx_.services.wifiName && !ctx_.services.wifiName().empty() ? "wifi" : "ethernet";
    sendDesktopPing(*ctx_.service(), ctx_.dataDir, base, ping, ctx_.shutdown);
  });
}

void ConnectionFlow::connectNow(const std::string& text, bool familySafe, bool adBlock,
                                std::optional<uint64_t> expectedTicket) {
  // The turn is taken before anything else: a disconnect, a quit or a newer connect asked
  // for from here on overtakes this one, the profile fetch included, and has the last
  // word; an overtaken connect then leaves nothing behind (no core, no error).
  std::optional<ConnectionController::Claim> claim;
  if (ctx_.controller()) {
    claim = ctx_.controller()->claim(expectedTicket);
    if (!claim) return;
  }
  // However this ends, the claim is closed: background loops wait only for a connect that
  // is still on its way.
  struct CloseClaim {
    ConnectionController* controller;
    uint64_t ticket;
    ~CloseClaim() {
      if (controller) controller->release(ticket);
    }
  } closeClaim{claim ? ctx_.controller() : nullptr, claim ? claim->ticket : 0};
  auto overtaken = [&] { return claim && !ctx_.controller()->current(claim->ticket); };

  const std::string trimmed(trimSpace(text));
  const Updated first = ctx_.state.update([&](AppData& d) {
    d.saved.Token = trimmed;
    d.saved.FamilySafe = familySafe;
    d.saved.AdBlock = adBlock;
    d.lastErr.clear();
  });
  // The error line after a successful connect: empty, unless the settings above could not
  // be written (that is worth seeing even though the tunnel came up).
  const std::string cleared = first.data.lastErr;

  const ParsedToken parsed = ParseToken(text, ctx_.defaultBase(), ctx_.defaultBase());
  auto setError = [&](std::string message) {
    if (overtaken()) return;
    (void)ctx_.state.update([&](AppData& d) { d.lastErr = std::move(message); });
  };
  if (parsed.token.empty()) {
    setError("Укажите ссылку подписки или токен");
    return;
  }
  if (!ctx_.service()) {
    setError("Ошибка соединения с сервером: нет клиента службы");
    return;
  }

  ProfileFetch fetched;
  {
    // The fetch ends early at shutdown and when this connect is overtaken.
    std::stop_source fetchStop;
    auto stopFetch = [&fetchStop] { fetchStop.request_stop(); };
    std::stop_callback onShutdown(ctx_.shutdown, stopFetch);
    std::optional<std::stop_callback<decltype(stopFetch)>> onOvertaken;
    if (claim) onOvertaken.emplace(claim->overtaken, stopFetch);
    fetched =
        fetchAppConfigOpts(*ctx_.service(), ctx_.dataDir, parsed.base, parsed.token, ctx_.hwid,
                           familySafe, adBlock, fetchStop.get_token(), &profileMemo_);
  }
  if (overtaken()) return;
  if (!fetched.profile) {
    std::string why = fetched.error ? fetched.error->message() : httpStatusText(fetched.status);
    setError("Ошибка соединения с сервером: " + why);
    return;
  }
  const std::shared_ptr<const AppConfigResp> profile = std::move(fetched.profile);

  if (fetched.status == 403 && profile->Error == "device_limit_exceeded") {
    (void)ctx_.state.update([&](AppData& d) {
      d.profile = profile;
      d.lastErr =
          "Превышен лимит устройств (" + std::to_string(profile->Limit) +
          "). Отвяжите лишнее устройство в «⚙️ Настройки».";
    });
    return;
  }
  if (fetched.status != 200 || !profile->hasSingboxConfig()) {
    setError(profile->Error.empty() ? httpStatusText(fetched.status) : profile->Error);
    return;
  }

  Status started =
      startTunnel(profile, claim ? std::optional<uint64_t>(claim->ticket) : std::nullopt,
                  /*endPauseFirst=*/!expectedTicket);
  if (!started && started.error().is(ErrorKind::kCanceled)) {
    // A disconnect or a newer connect overtook this one; it has the last word.
    (void)ctx_.state.update([&](AppData& d) { d.profile = profile; });
    return;
  }
  bool ping = false;  // this edit marked the run's first ping as sent (every edit is stored)
  const Updated stored = ctx_.state.update([&](AppData& d) {
    d.profile = profile;
    if (!started) {
      d.lastErr = started.error().message();
    } else {
      d.lastErr = cleared;
      if (d.saved.Lang.empty() && !profile->Lang.empty()) d.saved.Lang = profile->Lang;
      if (!d.pingSent && !profile->FromCache && hasUserId(*profile)) {
        d.pingSent = true;
        ping = true;
      }
    }
  });
  const std::string core(xrayCoreActive(stored.data.saved.Core, *profile) ? kXrayCore
                                                                          : kSingboxCore);
  const std::string& lang = stored.data.saved.Lang;
  if (!started) {
    // Sent on every failed start, so the service sees what breaks.
    if (hasUserId(*profile)) {
      sendPing(parsed.base, *profile->UserID, core, lang,
               firstBytes(started.error().message(), kPingErrorBytes));
    }
    return;
  }
  if (ping) sendPing(parsed.base, *profile->UserID, core, lang, "");
  if (profile->FromCache) startCacheRetry(text, familySafe, adBlock);
}

void ConnectionFlow::reconnectSaved() {
  const savedState s = ctx_.state.get().saved;
  if (s.Token.empty()) return;
  connectNow(s.Token, s.FamilySafe, s.AdBlock);
}

void ConnectionFlow::startCacheRetry(const std::string& text, bool familySafe, bool adBlock) {
  ctx_.tasks.spawn([this, text, familySafe, adBlock](std::stop_token stop) {
    if (!ctx_.services.clock->sleepFor(stop, ctx_.settings.intervals.cacheRetry)) return;
    if (!ctx_.controller() || !ctx_.controller()->status().running) return;
    const ParsedToken parsed = ParseToken(text, ctx_.defaultBase(), ctx_.defaultBase());
    if (parsed.token.empty()) return;
    ProfileFetch fetched =
        fetchAppConfigOpts(*ctx_.service(), ctx_.dataDir, parsed.base, parsed.token, ctx_.hwid,
                           familySafe, adBlock, ctx_.shutdown, &profileMemo_);
    if (fetched.error || fetched.status != 200 || !fetched.profile || fetched.profile->FromCache ||
        !fetched.profile->hasSingboxConfig()) {
      return;
    }
    const std::shared_ptr<const AppConfigResp> fresh = std::move(fetched.profile);
    if (!startTunnel(fresh)) return;
    (void)ctx_.state.update([&](AppData& d) { d.profile = fresh; });
  });
}

Status ConnectionFlow::startTunnel(const std::shared_ptr<const AppConfigResp>& profile,
                                   std::optional<uint64_t> expectedTicket) {
  return startTunnel(profile, expectedTicket, !expectedTicket);
}

Status ConnectionFlow::startTunnel(const std::shared_ptr<const AppConfigResp>& profile,
                                   std::optional<uint64_t> expectedTicket, bool endPauseFirst) {
  if (!ctx_.controller()) return fail("ядро не настроено");
  // A start ends any pause: its timer must not reconnect later. The user's own connect
  // ends it as the core is being started; a background one only once it has started, so
  // that a pause asked for meanwhile (which overtakes it) stays in force.
  auto endPause = [this] {
    if (endPause_) endPause_();
  };
  const savedState saved = ctx_.state.get().saved;
  if (endPauseFirst) endPause();

  const ConnectionPlan plan = planConnection(saved, *profile, ctx_.settings);
  auto started = ctx_.controller()->start(plan, profile, expectedTicket);
  if (!started) return fail(started.error());
  if (!endPauseFirst) endPause();
  if (started->tunFellBack) {
    (void)ctx_.state.update(
        [](AppData& d) { d.note = "TUN требует прав администратора — запущен системный прокси"; });
  }
  if (started->xrayFellBack && hasUserId(*profile)) {
    sendPing(ctx_.defaultBase(), *profile->UserID, std::string(kSingboxCore), saved.Lang,
             "xray_fallback");
  }
  return {};
}

void ConnectionFlow::disconnect() {
  if (ctx_.controller()) ctx_.controller()->stop();
}

}  // namespace quillnet
