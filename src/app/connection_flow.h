#pragma once
// The connection flow: the user-level connect (save, fetch the profile, report refusals in
// words the user understands, start), the tunnel start with its fallbacks, the profile
// refresh (on demand, every few hours, at start-up), and the connection routes' choices of
// server and core.
//
// Nothing here holds the state's lock across a network request, a core start or stop, or a
// command: it copies what it needs with state.get(), works, and stores with update().

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/app_context.h"
#include "core/app_config.h"
#include "service/profile.h"
#include "util/timer.h"

namespace quillnet {

class ConnectionFlow {
 public:
  // `endPause` ends a pause in force (its timer included); every tunnel start calls it.
  ConnectionFlow(AppContext ctx, std::function<void()> endPause);
  ConnectionFlow(const ConnectionFlow&) = delete;
  ConnectionFlow& operator=(const ConnectionFlow&) = delete;

  // Saves the text (trimmed) and the two filter flags, fetches the profile and starts the
  // tunnel. The outcome shows in the state: lastErr, profile, note, and the core's status.
  // A disconnect, a quit or a newer connect asked for before the core starts overtakes it,
  // also while it fetches: it then starts nothing and leaves no error. With
  // `expectedTicket` (the background loops), it goes ahead only when the controller took
  // no start or stop since that ticket (ConnectionController::claim).
  void connectNow(const std::string& text, bool familySafe, bool adBlock,
                  std::optional<uint64_t> expectedTicket = std::nullopt);
  // connectNow with the saved token and flags; nothing when no token is saved.
  void reconnectSaved();
  // Builds the configuration for `profile` from the saved settings and starts the core,
  // with the Xray to sing-box and TUN to system proxy fallbacks; starts the counters.
  // Ends a pause in force; a guarded start (`expectedTicket`) only once it has started.
  Status startTunnel(const std::shared_ptr<const AppConfigResp>& profile,
                     std::optional<uint64_t> expectedTicket = std::nullopt);
  void disconnect();

  // Fetches the profile again; returns whether the server list changed. With `restart`, a
  // changed list restarts a running tunnel.
  Result<bool> refreshProfile(bool restart);
  // Refreshes every `settings.intervals.profileRefresh` from now on.
  void startPeriodicRefresh();
  // Start-up: refresh once in the background (falling back to the offline copy), then
  // clear the note.
  void startStartupProfileTask();
  // Start-up: connect in the background with the saved token.
  void startConnectAtStart();
  // Stops the periodic refresh and waits for a round in progress.
  void stop();

  // Saves the edit and, when a core runs and a token is saved, reconnects (and waits).
  void saveAndReconnect(const AppState::Edit& edit);
  // "ru_bypass" sent with a connect: saved only (the connect itself follows).
  void setRuBypassOnly(bool on);
  // refreshProfile with a restart; a failure becomes the note.
  void refreshRoute();
  void selectServer(const std::string& tag);
  void selectCore(const std::string& core);
  void rotateExit();
  std::map<std::string, int64_t> pingServers(std::chrono::milliseconds timeout);

 private:
  // switch-or-reconnect: a live switch when sing-box runs, else a reconnect.
  void switchOrReconnect(const std::string& tag);
  // startTunnel; `endPauseFirst` ends a pause before the start instead of once it started.
  Status startTunnel(const std::shared_ptr<const AppConfigResp>& profile,
                     std::optional<uint64_t> expectedTicket, bool endPauseFirst);
  void sendPing(const std::string& base, int64_t userId, const std::string& core,
                const std::string& lang, const std::string& err);
  void startCacheRetry(const std::string& text, bool familySafe, bool adBlock);

  const AppContext ctx_;
  const std::function<void()> endPause_;
  // The last profile the service sent, shared by every fetch: the same reply again is the
  // same value, not a new decode.
  ProfileMemo profileMemo_;
  Ticker refreshTicker_{*ctx_.services.clock};
};

}  // namespace quillnet
