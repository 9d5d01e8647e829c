#pragma once
// The application: its state (app_state.h), the desktop facts the page shows, and the
// features that work on them, each an object of its own: the connection flow, pausing and
// scenarios, the settings, the account and tools, and self-update. This object owns them,
// wires them to one another and to the outside services, runs the background loops, and
// builds the snapshot the control API's routes reply with. The routes call the feature they
// serve.

#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "app/account_flow.h"
#include "app/app_context.h"
#include "app/app_state.h"
#include "app/auto_heal.h"
#include "app/connection_flow.h"
#include "app/pause_flow.h"
#include "app/platform_facts.h"
#include "app/quit_signal.h"
#include "app/settings_flow.h"
#include "app/snapshot_cache.h"
#include "app/update_flow.h"
#include "app/wifi_watcher.h"
#include "util/json.h"
#include "util/settings.h"
#include "util/task_group.h"

namespace quillnet {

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

  ConnectionFlow& connection() { return connection_; }
  PauseFlow& pauseFlow() { return pause_; }
  SettingsFlow& settingsFlow() { return settingsFlow_; }
  AccountFlow& account() { return account_; }
  UpdateFlow& updates() { return updates_; }

  // The state object that "/api/state" and most routes return.
  OrderedJson snapshot();
  // The same snapshot as reply text (compact, one line end), with the presets, the profile
  // and the server list taken from the texts encoded once per version (app/snapshot_cache.h):
  // the bytes are those of encodeReply(snapshot()). With `since` (the revision a page holds)
  // the reply also names the current revision under "revision", and when `since` is that
  // revision it leaves out "presets", "profile" and "servers", which the page has already.
  // With `gzip` (the client accepts it) a reply that carries those three comes as one gzip
  // member, their compressed forms made once per version; a reply without them stays plain.
  struct SnapshotText {
    std::string body;
    bool gzip = false;  // `body` is the reply gzip-encoded
  };
  SnapshotText snapshotReply(const std::optional<std::string>& since = std::nullopt,
                             bool gzip = false);

  // Checks the tunnel every `settings.intervals.autoHeal` and repairs it (app/auto_heal.h).
  void startAutoHealLoop();
  // Follows the Wi-Fi network every `settings.intervals.wifiWatch` (app/wifi_watcher.h).
  void startWifiWatcher();

  // Asks the features' service calls to end now, waiting for nothing: the first step of a
  // quit, so that a route still fetching does not hold up the server's shutdown.
  void requestShutdown() { shutdown_.request_stop(); }
  bool shutdownRequested() const { return shutdown_.stop_requested(); }
  // Stops timers, loops and background tasks; waits for them. Safe to call twice.
  void stopBackground();
  // The background tasks (pings, reconnects, retries, checks) not finished yet.
  std::size_t busyTasks() { return tasks_.busy(); }

  QuitSignal quitCh;

 private:
  AppContext context();

  // The snapshot's keys but "presets", "profile" and "servers", with the state it was read
  // from.
  struct SnapshotBase {
    AppData data;
    std::map<std::string, OrderedJson> keys;
  };
  SnapshotBase snapshotBase();

  const AppServices services_;
  AppState state_;
  PlatformFacts facts_;
  // Asked to stop when the program shuts down: network calls of the features end early.
  std::stop_source shutdown_;
  TaskGroup tasks_;
  ConnectionFlow connection_;
  PauseFlow pause_;
  SettingsFlow settingsFlow_;
  AccountFlow account_;
  UpdateFlow updates_;
  std::unique_ptr<AutoHealLoop> autoHeal_;
  std::unique_ptr<WifiWatcher> wifiWatcher_;
  SnapshotCache snapshotTexts_{firstSnapshotRevision()};
};

}  // namespace quillnet
