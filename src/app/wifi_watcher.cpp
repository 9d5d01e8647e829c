#include "app/wifi_watcher.h"

#include <utility>
#include <vector>

#include "core/trusted_wifi.h"

namespace quillnet {

WifiWatcher::WifiWatcher(AppState& state, ConnectionController& controller,
                         std::function<std::string()> wifiName, Connect connect, Clock& clock)
    : state_(state),
      controller_(controller),
      wifiName_(std::move(wifiName)),
      connect_(std::move(connect)),
      ticker_(clock) {}

WifiWatcher::~WifiWatcher() {
  stop();
}

void WifiWatcher::start(std::chrono::milliseconds interval) {
  ticker_.start(std::chrono::milliseconds(0), interval, [this] { poll(); });
}

void WifiWatcher::stop() {
  ticker_.stop();
}

void WifiWatcher::poll() {
  std::lock_guard lock(pollMu_);
  const std::string ssid = wifiName_ ? wifiName_() : std::string();
  if (!previous_) {
    previous_ = ssid;
    return;
  }
  if (ssid == *previous_) return;
  changed(ssid);
  // Remembered also when nothing was done (automation off, no token), so that turning
  // the automation on later does not act on an old change.
  previous_ = ssid;
}

void WifiWatcher::changed(const std::string& ssid) {
  const AppData d = state_.get();
  const savedState& s = d.saved;
  if (!s.AutoConnectUntrusted || s.Token.empty()) return;

  // Read before the status, so that a start or stop asked for meanwhile wins.
  const uint64_t ticket = controller_.ticket();
  const bool running = controller_.status().running;
  if (!ssid.empty() && isTrustedSSID(ssid, s.TrustedWiFi)) {
    if (!running) return;
    // A plain stop, not a timed pause: nothing restarts it but the next change.
    controller_.stop();
    (void)state_.update([&](AppData& a) {
      a.note = "🏠 Доверенный Wi-Fi («" + ssid + "»): VPN поставлен на паузу";
    });
    return;
  }
  if (running) return;
  (void)state_.update(
      [](AppData& a) { a.note = "🛡 Недоверенная сеть: включаем VPN"; });
  if (connect_) connect_(s.Token, s.FamilySafe, s.AdBlock, ticket);
}

}  // namespace quillnet
