// The settings the control page changes. Those that shape the tunnel reconnect a running
// core; the others are only saved.

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "app/desktop_app.h"
#include "core/settings_table.h"
#include "core/trusted_wifi.h"
#include "util/log.h"

namespace quillnet {

namespace {

// Whether changing any of these settings reconnects a running tunnel.
bool reconnects(std::initializer_list<std::string_view> pageKeys) {
  return std::any_of(pageKeys.begin(), pageKeys.end(), [](std::string_view key) {
    const SettingRow* row = findSettingByPageKey(key);
    return row && row->effect == SettingEffect::kReconnect;
  });
}

}  // namespace

void desktopApp::saveSettings(bool reconnect, const AppState::Edit& edit) {
  if (reconnect) {
    saveAndReconnect(edit);
  } else {
    (void)state_.update(edit);
  }
}

void desktopApp::setSplit(const std::optional<std::vector<std::string>>& apps,
                          const std::optional<std::vector<std::string>>& domains,
                          const std::string& mode) {
  saveSettings(reconnects({"excluded_apps", "split_domains", "split_mode"}), [&](AppData& d) {
    if (apps) d.saved.ExcludedApps = normalizeSplitList(*apps, false);
    if (domains) d.saved.SplitDomains = normalizeSplitList(*domains, true);
    if (mode == "include" || mode == "exclude") d.saved.SplitMode = mode;
  });
}

void desktopApp::setLanguage(const std::string& lang) {
  saveSettings(reconnects({"lang"}), [&](AppData& d) { d.saved.Lang = normalizeLanguage(lang); });
}

void desktopApp::setProtection(const SettingSwitches& switches) {
  // Decided by the switches the route takes, not by those this request named.
  const auto rows = savedSettingRows();
  const bool reconnect = std::any_of(rows.begin(), rows.end(), [](const SettingRow& row) {
    return row.protection && row.effect == SettingEffect::kReconnect;
  });
  saveSettings(reconnect, [&](AppData& d) { applySwitches(d.saved, switches); });
}

void desktopApp::setSwitch(std::string_view pageKey, bool on) {
  saveSettings(reconnects({pageKey}), [&](AppData& d) { applySwitches(d.saved, {{pageKey, on}}); });
}

void desktopApp::setSplitPresets(std::optional<std::vector<std::string>> presets) {
  // No list at all clears the setting (shown as null); a list given empty stays [] for this
  // run, as the page sent it.
  saveSettings(reconnects({"split_presets"}), [&](AppData& d) { d.saved.SplitPresets = presets; });
}

void desktopApp::setChannel(const std::string& channel) {
  saveSettings(reconnects({"update_channel"}),
               [&](AppData& d) { d.saved.UpdateChannel = normalizeChannel(channel); });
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
  saveSettings(reconnects({"trusted_wifi", "auto_connect_untrusted"}), [&](AppData& d) {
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
