#pragma once
// What the application hands to each of its features: the outside services (replaced in
// tests), the build's settings, the state, and the background work that shutdown waits
// for. Owned by the application object; a feature keeps a copy of the references.

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/connection_controller.h"
#include "app/platform_facts.h"
#include "service/service_client.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/settings.h"
#include "util/task_group.h"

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
  // What the timers, loops and waits of the app go by; must outlive the app.
  Clock* clock = &steadyClock();
  // Downloads, verifies and swaps in a new version and starts it (app/update_install.h),
  // calling `beforeDownload` once a download is due; empty: this build installs no update.
  std::function<Status(bool restartWithAutostart, const std::string& channel,
                       const std::function<void()>& beforeDownload, std::stop_token)>
      installDesktopUpdate;
};

struct AppContext {
  const std::string& dataDir;
  const std::string& hwid;
  const Settings& settings;
  const AppServices& services;
  AppState& state;
  // Tasks of the features; the application waits for them at shutdown.
  TaskGroup& tasks;
  // Asked to stop when the program shuts down: network calls of the features end early.
  std::stop_token shutdown;

  std::string defaultBase() const { return settings.defaultApiBase(); }
  // Null in tests that run no core.
  ConnectionController* controller() const { return services.controller; }
  const ServiceClient* service() const { return services.service; }
};

}  // namespace quillnet
