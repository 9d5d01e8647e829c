// Keeping the subscription profile fresh: on demand, every few hours, and once at start-up.

#include <utility>

#include "app/connection_flow.h"
#include "core/server_catalogue.h"
#include "core/token.h"
#include "service/profile.h"
#include "util/core_names.h"
#include "util/log.h"

namespace quillnet {

// Fetches the profile with the saved link and switches, stores it with a page note, and returns
// whether its server list differs from the one held before. `restart` lets a running tunnel be
// restarted with it.
Result<bool> ConnectionFlow::refreshProfile(bool restart) {
  const AppData before = ctx_.state.get();
  const savedState& s = before.saved;
  const ParsedToken parsed = ParseToken(s.Token, ctx_.defaultBase(), ctx_.defaultBase());
  if (parsed.token.empty()) return fail("нет ссылки подписки");
  if (!ctx_.service()) return fail("нет клиента службы");

  ProfileFetch fetched =
      fetchAppConfigOpts(*ctx_.service(), ctx_.dataDir, parsed.base, parsed.token, ctx_.hwid,
                         s.FamilySafe, s.AdBlock, ctx_.shutdown, &profileMemo_);
  // A failure with no profile reports its own error; otherwise a non-200 status or a profile
  // without a sing-box config is reported by status, e.g. "HTTP 404".
  if (!fetched.profile && fetched.error) return fail(*fetched.error);
  if (fetched.status != 200 || !fetched.profile || !fetched.profile->hasSingboxConfig()) {
    return fail("сервер вернул HTTP " + std::to_string(fetched.status));
  }
  const std::shared_ptr<const AppConfigResp> profile = std::move(fetched.profile);

  const AppConfigResp* old = before.profile.get();
  // Compared by server tags only: other changed fields count as unchanged, and a first profile
  // always counts as changed.
  const bool changed = old == nullptr || serverTags(old) != serverTags(profile.get());
  auto count = [](const AppConfigResp* p) -> size_t {
    if (p == nullptr) return 0;
    auto nodes = extractServerNodes(p->SingboxConfig);
    return nodes ? nodes->size() : 0;
  };
  const size_t oldCount = count(old);
  const size_t newCount = count(profile.get());

  bool ping = false;
  std::string core, lang;
  (void)ctx_.state.update([&](AppData& d) {
    d.profile = profile;
    if (d.saved.Lang.empty() && !profile->Lang.empty()) d.saved.Lang = profile->Lang;
    // Sent at most once while pingSent stays set, and only for a freshly fetched profile with a
    // positive user id. The flag is set inside the update, so two refreshes cannot both send it.
    if (!d.pingSent && !profile->FromCache && profile->UserID && *profile->UserID > 0) {
      d.pingSent = true;
      ping = true;
    }
    core = xrayCoreActive(d.saved.Core, *profile) ? kXrayCore : kSingboxCore;
    lang = d.saved.Lang;
    // Decided from this refresh's own copy taken before the fetch: a profile that another
    // flow stored meanwhile did not change what this refresh found.
    if (changed && old != nullptr) {
      d.note = "Список серверов обновлён: " + std::to_string(oldCount) + " → " +
               std::to_string(newCount);
    } else {
      d.note = "Подписка и серверы актуальны";
    }
  });
  if (ping) sendPing(parsed.base, *profile->UserID, core, lang, "");

  // A profile served from cache never restarts the tunnel, nor does one with unchanged server
  // tags.
  if (changed && restart && !profile->FromCache && ctx_.controller() &&
      ctx_.controller()->status().running) {
    if (auto st = startTunnel(profile); !st) {
      logLine("restarting the tunnel with the refreshed profile failed: " + st.error().message());
    }
  }
  return changed;
}

void ConnectionFlow::startPeriodicRefresh() {
  // Each tick passes true, so a changed server list restarts a running tunnel.
  refreshTicker_.start(ctx_.settings.intervals.profileRefresh, [this] {
    if (auto r = refreshProfile(true); !r) {
      logLine("periodic profile refresh failed: " + r.error().message());
    }
  });
}

void ConnectionFlow::startStartupProfileTask() {
  ctx_.tasks.spawn([this](std::stop_token) {
    // On a failed fetch, the profile cached on disk fills in only when no other flow has stored
    // one meanwhile.
    if (!refreshProfile(false)) {
      if (auto cached = loadCachedProfile(ctx_.dataDir)) {
        auto p = std::make_shared<const AppConfigResp>(std::move(*cached));
        (void)ctx_.state.update([&](AppData& d) {
          if (!d.profile) d.profile = p;
        });
      }
    }
    // The start-up refresh leaves no message on the page.
    (void)ctx_.state.update([](AppData& d) { d.note.clear(); });
  });
}

void ConnectionFlow::stop() {
  refreshTicker_.stop();
}

void ConnectionFlow::startConnectAtStart() {
  ctx_.tasks.spawn([this](std::stop_token) { reconnectSaved(); });
}

}  // namespace quillnet
