#pragma once
// The application: its state (app_state.h), the connection controller that owns the core,
// the desktop facts the page shows, and the flows that join them: connecting, refreshing
// the profile, pausing, scenarios and server choice, and the settings changes that need a
// reconnect. The control API's routes call these operations and reply with snapshot().
//
// Nothing here holds the state's lock across a network request, a core start or stop, or a
// command: flows copy what they need with state().get(), work, and store with update().

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/account_flow.h"
#include "app/app_state.h"
#include "app/auto_heal.h"
#include "app/connection_controller.h"
#include "app/platform_facts.h"
#include "app/quit_signal.h"
#include "app/wifi_watcher.h"
#include "core/settings_rules.h"
#include "core/settings_table.h"
#include "service/service_client.h"
#include "util/json.h"
#include "util/settings.h"
#include "util/task_group.h"
#include "util/timer.h"

namespace quillnet {

// What the application uses from outside; tests replace any of it.
struct AppServices {
  const ServiceClient* service = nullptr;       // not owned
  ConnectionController* controller = nullptr;   // not owned
  std::function<bool()> autostartEnabled;       // empty: autostart reads off
  std::function<Status(bool on)> setAutostart;  // empty: turning it on fails
  std::function<std::string()> wifiName;        // empty: never on Wi-Fi
  std::function<std::optional<std::vector<std::string>>()> runningPrograms;
  // How often the autostart and Wi-Fi facts of the snapshot are read in the background.
  std::chrono::milliseconds factsInterval = kPlatformFactInterval;
  // The length of one minute of a pause (tests shorten it).
  std::chrono::milliseconds pauseMinute{60000};
  // Downloads, verifies and swaps in a new version and starts it (app/update_install.h),
  // calling `beforeDownload` once a download is due; empty: this build installs no update.
  std::function<Status(bool restartWithAutostart, const std::string& channel,
                       const std::function<void()>& beforeDownload, std::stop_token)>
      installDesktopUpdate;
};

class desktopApp {
 public:
  // Reads "state.json" from `dataDir` (defaults when it is missing or unreadable).
  desktopApp(std::string dataDir, std::string hwid, std::string csrf, Settings settings,
             AppServices services = {});
  // Stops the loops, timers and background tasks (not the core: see shutdown order in main).
  ~desktopApp();
  desktopApp(const desktopApp&) = delete;
  desktopApp& operator=(const desktopApp&) = delete;

  const std::string dataDir;
  const std::string hwid;
  const std::string csrf;
  const Settings settings;

  AppState& state() { return state_; }
  ConnectionController& controller() { return *services_.controller; }

  // The state object that "/api/state" and most routes return.
  OrderedJson snapshot();

  // ---- connecting ----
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

  // ---- profile refresh ----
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

  // ---- health and automation ----
  // Checks the tunnel every `settings.intervals.autoHeal` and repairs it (app/auto_heal.h).
  void startAutoHealLoop();
  // Follows the Wi-Fi network every `settings.intervals.wifiWatch` (app/wifi_watcher.h).
  void startWifiWatcher();

  // ---- self-update (app/update_flow.cpp) ----
  // Asks the service for a newer version and stores the answer with its note; an automatic
  // check with automatic installs on then installs it.
  void checkAndMaybeInstall(bool automatic);
  // Stops the core, installs the offered version and asks the program to quit so that the
  // new one takes over; on failure reconnects a tunnel that ran. One install at a time: a
  // call while one runs (or after one succeeded) only says so in the note.
  void installUpdate();
  // installUpdate in the background; returns at once.
  void startInstallUpdate();
  // checkAndMaybeInstall(true) after `settings.intervals.updateFirst`, then each time
  // `updateEvery` has passed since the previous check ended.
  void startUpdateLoop();

  // ---- connection routes ----
  // Saves the edit and, when a core runs and a token is saved, reconnects (and waits).
  void saveAndReconnect(const AppState::Edit& edit);
  // "ru_bypass" sent with a connect: saved only (the connect itself follows).
  void setRuBypassOnly(bool on);
  // refreshProfile with a restart; a failure becomes the note.
  void refreshRoute();
  void selectServer(const std::string& tag);
  void selectCore(const std::string& core);
  void pause(int64_t minutes);
  void applyScenarioRoute(const std::string& id);
  void rotateExit();
  std::map<std::string, int64_t> pingServers(std::chrono::milliseconds timeout);

  // ---- settings routes ----
  void setSplit(const std::optional<std::vector<std::string>>& apps,
                const std::optional<std::vector<std::string>>& domains, const std::string& mode);
  void setLanguage(const std::string& lang);
  // "/api/tun": the protection switches the request named (core/settings_table.h).
  void setProtection(const SettingSwitches& switches);
  // A switch with a route of its own ("ru_bypass", "auto_update"), by its page key.
  void setSwitch(std::string_view pageKey, bool on);
  // nullopt: the request named no list.
  void setSplitPresets(std::optional<std::vector<std::string>> presets);
  void setChannel(const std::string& channel);
  void setAutostart(bool on);
  void setTrustedWifi(bool isPost, bool addCurrent,
                      const std::optional<std::vector<std::string>>& trusted,
                      std::optional<bool> autoConnectUntrusted);
  std::optional<std::vector<std::string>> runningPrograms();

  // ---- account and tools (account_flow.cpp) ----
  // Unbinds or renames a device of the subscription in `text`; the service's error becomes
  // lastErr, a confirmed change replaces the profile's device list.
  void unlinkDevice(const std::string& text, const std::string& deviceId);
  void renameDevice(const std::string& text, const std::string& deviceId, const std::string& label);
  Result<PairCodeResp> startPairing();
  // On "linked", saves the subscription the service sent and refreshes the profile first.
  Result<PairPollOutcome> pollPairing(const std::string& code);
  // Runs the diagnostics and, with `upload`, sends the report to the service.
  DiagOutcome runDiagnostics(bool upload);
  // The exit address and the reachability probes, as "/api/check-ip" replies them.
  OrderedJson checkExitAddress();
  // Start-up: downloads the routing presets in the background into the state's `presets`.
  void startPresetsTask();

  // Asks the flows' service calls to end now, waiting for nothing: the first step of a
  // quit, so that a route still fetching does not hold up the server's shutdown.
  void requestShutdown() { shutdown_.request_stop(); }
  // Stops timers, loops and background tasks; waits for them. Safe to call twice.
  void stopBackground();

  QuitSignal quitCh;

 private:
  // Saves the edit; with `reconnect`, as saveAndReconnect.
  void saveSettings(bool reconnect, const AppState::Edit& edit);
  // switch-or-reconnect: a live switch when sing-box runs, else a reconnect.
  void switchOrReconnect(const std::string& tag);
  // startTunnel; `endPauseFirst` ends a pause before the start instead of once it started.
  Status startTunnel(const std::shared_ptr<const AppConfigResp>& profile,
                     std::optional<uint64_t> expectedTicket, bool endPauseFirst);
  void resume();
  // The reconnect that ends a pause at once: at most one runs, and requests made while it
  // runs are folded into at most one more.
  void requestResumeReconnect();
  void sendPing(const std::string& base, int64_t userId, const std::string& core,
                const std::string& lang, const std::string& err);
  void startCacheRetry(const std::string& text, bool familySafe, bool adBlock);
  std::string defaultBase() const { return settings.defaultApiBase(); }
  // Takes the one-install-at-a-time claim; false (and a note) when it is taken.
  bool claimUpdate();
  void runInstall();

  AppServices services_;
  AppState state_;
  // Bumped by every pause request and every tunnel start: a pause timer armed before
  // either has nothing left to end.
  std::atomic<uint64_t> pauseEpoch_{0};
  std::mutex resumeMu_;
  bool resumeWanted_ = false;   // a reconnect was asked for and not yet begun
  bool resumeRunning_ = false;  // the task that makes them runs
  // Held from the start of an install until it fails; kept after a success, while the
  // program waits to quit.
  std::atomic<bool> updateBusy_{false};
  PlatformFacts facts_;
  // Asked to stop when the program shuts down: network calls of the flows end early.
  std::stop_source shutdown_;
  Timer pauseTimer_;
  Ticker refreshTicker_;
  std::unique_ptr<AutoHealLoop> autoHeal_;
  std::unique_ptr<WifiWatcher> wifiWatcher_;
  TaskGroup tasks_;
};

// The settings as "state.json" in `dataDir` holds them; defaults when it is missing or does
// not decode.
savedState loadStateFile(const std::string& dataDir);
// Replaces "state.json" (through a temporary file).
Status saveStateFile(const std::string& dataDir, const savedState& saved);

}  // namespace quillnet
