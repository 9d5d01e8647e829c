#pragma once
// The application record: one per run, shared by reference by the control server's
// handlers, the background tasks and the entry routine.
//
// Lock discipline: every field that changes after start-up is read and written with `mu`
// held. Network requests, core starts and stops and slow commands happen with `mu`
// released: copy what is needed under the lock, release, then call.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "app/quit_signal.h"
#include "core/saved_state.h"
#include "tunnel/runner.h"
#include "tunnel/traffic_monitor.h"
#include "util/json.h"
#include "util/settings.h"

namespace quillnet {

class desktopApp {
 public:
  desktopApp(std::string dataDirIn, std::string hwidIn, std::string csrfIn, Settings settingsIn,
             std::shared_ptr<TunnelRunner> runnerIn = nullptr)
      : dataDir(std::move(dataDirIn)),
        hwid(std::move(hwidIn)),
        csrf(std::move(csrfIn)),
        settings(std::move(settingsIn)),
        runner(std::move(runnerIn)),
        traffic(kCoreControlPort, settings.intervals.trafficSample) {}

  desktopApp(const desktopApp&) = delete;
  desktopApp& operator=(const desktopApp&) = delete;

  // Fills `saved` from "state.json". Runs once at start-up, before background tasks exist.
  void loadState();
  // Writes `saved` to "state.json". Call with `mu` held (or during start-up).
  void saveState();

  // The state object that "/api/state" and most routes return.
  OrderedJson snapshot();

  std::mutex mu;
  const std::string dataDir;
  const std::string hwid;
  const std::string csrf;
  const Settings settings;
  const std::shared_ptr<TunnelRunner> runner;  // has its own lock; never called under mu

  // Guarded by mu.
  savedState saved;
  std::string lastErr;
  std::string note;
  std::string updMsg;
  bool pingSent = false;
  std::chrono::system_clock::time_point pauseUntil{};  // zero: no pause in force

  // Has its own lock, always taken after mu.
  trafficMonitor traffic;

  QuitSignal quitCh;
};

}  // namespace quillnet
