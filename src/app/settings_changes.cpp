// The settings the control page changes. Those that shape the tunnel reconnect a running
// core; the others are only saved.

#include <utility>

#include "app/desktop_app.h"
#include "core/trusted_wifi.h"
#include "util/log.h"

namespace quillnet {

void desktopApp::setSplit(const std::optional<std::vector<std::string>>& apps,
                          const std::optional<std::vector<std::string>>& domains,
                          const std::string& mode) {
  saveAndReconnect([&](AppData& d) {
    if (apps) d.saved.ExcludedApps = normalizeSplitList(*apps, false);
    if (domains) d.saved.SplitDomains = normalizeSplitList(*domains, true);
    if (mode == "include" || mode == "exclude") d.saved.SplitMode = mode;
  });
}

void desktopApp::setLanguage(const std::string& lang) {
  (void)state_.update([&](AppData& d) { d.saved.Lang = normalizeLanguage(lang); });
}

void desktopApp::setRuBypass(bool on) {
  saveAndReconnect([&](AppData& d) { d.saved.NoRuBypass = !on; });
}

void desktopApp::setTunSwitches(const TunSwitches& switches) {
  saveAndReconnect([&](AppData& d) { applyTunSwitches(d.saved, switches); });
}

void desktopApp::setSplitPresets(std::optional<std::vector<std::string>> presets) {
  // No list at all clears the setting (shown as null); a list given empty stays [] for this
  // run, as the page sent it.
  saveAndReconnect([&](AppData& d) { d.saved.SplitPresets = presets; });
}

void desktopApp::setChannel(const std::string& channel) {
  (void)state_.update([&](AppData& d) { d.saved.UpdateChannel = normalizeChannel(channel); });
}

void desktopApp::setAutoUpdate(bool on) {
  (void)state_.update([&](AppData& d) { d.saved.NoAutoUpdate = !on; });
}

void desktopApp::setAutostart(bool on) {
  Status st =
      services_.setAutostart ? services_.setAutostart(on) : Status(fail("автозапуск недоступен"));
  if (st) {
    facts_.setAutostart(on);
  } else {
    // The entry may be half changed: the page shows what the system says now.
    facts_.setAutostart(services_.autostartEnabled && services_.autostartEnabled());
    (void)state_.update([&](AppData& d) { d.lastErr = "Автозапуск: " + st.error().message(); });
  }
}

void desktopApp::setTrustedWifi(bool isPost, bool addCurrent,
                                const std::optional<std::vector<std::string>>& trusted,
                                std::optional<bool> autoConnectUntrusted) {
  if (!isPost) return;
  // Asked before the state is touched, so the name added is the one of this moment.
  const std::string current = services_.wifiName ? services_.wifiName() : std::string();
  if (services_.wifiName) facts_.setWifiName(current);
  (void)state_.update([&](AppData& d) {
    if (addCurrent && !current.empty()) {
      if (!isTrustedSSID(current, d.saved.TrustedWiFi)) d.saved.TrustedWiFi.push_back(current);
    } else if (trusted) {
      d.saved.TrustedWiFi = normalizeTrustedList(*trusted);
    }
    if (autoConnectUntrusted) d.saved.AutoConnectUntrusted = *autoConnectUntrusted;
  });
}

std::optional<std::vector<std::string>> desktopApp::runningPrograms() {
  if (!services_.runningPrograms) return std::nullopt;
  return services_.runningPrograms();
}

}  // namespace quillnet
