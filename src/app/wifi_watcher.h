#pragma once
// The trusted Wi-Fi automation: when the computer joins a network the user trusts (home,
// office) the tunnel is stopped, and when it joins any other network, or leaves Wi-Fi, the
// tunnel is started. The watcher reacts to changes of the network name only, so a tunnel
// the user started by hand on a trusted network, or stopped on an untrusted one, stays as
// the user left it.
//
// The name is polled (one system command per interval) with no lock held; the state is
// copied and the note stored through the state's get() and update(), and the tunnel is
// started and stopped through the controller and the connect flow.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "app/app_state.h"
#include "app/connection_controller.h"
#include "util/timer.h"

namespace quillnet {

class WifiWatcher {
 public:
  // Connects with the saved token and flags (connectNow); the core may start only while
  // the controller's ticket is still `ticket`. The watcher waits for it.
  using Connect =
      std::function<void(const std::string& token, bool familySafe, bool adBlock, uint64_t ticket)>;

  // `wifiName` gives the current network's name, empty when not on Wi-Fi (or when the
  // query fails); an empty function reads as never on Wi-Fi. `state` and `controller`
  // must outlive the watcher, as must `clock`, which its polls go by.
  WifiWatcher(AppState& state, ConnectionController& controller,
              std::function<std::string()> wifiName, Connect connect, Clock& clock = steadyClock());
  // Stops polling and waits for a poll in progress.
  ~WifiWatcher();
  WifiWatcher(const WifiWatcher&) = delete;
  WifiWatcher& operator=(const WifiWatcher&) = delete;

  // Reads the name at once (the starting point), then polls every `interval`.
  void start(std::chrono::milliseconds interval);
  void stop();

  // One poll: the first one only notes the name; later ones act when it changed.
  void poll();

 private:
  void changed(const std::string& ssid);

  AppState& state_;
  ConnectionController& controller_;
  const std::function<std::string()> wifiName_;
  const Connect connect_;
  std::mutex pollMu_;  // one poll at a time (the ticker's, or a test's)
  std::optional<std::string> previous_;
  Ticker ticker_;
};

}  // namespace quillnet
