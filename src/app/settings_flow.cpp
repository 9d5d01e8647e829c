#include "app/settings_flow.h"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "core/settings_rules.h"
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

SettingsFlow::SettingsFlow(AppContext ctx, ConnectionFlow& connection, PlatformFacts& facts)
    : ctx_(std::move(ctx)), connection_(connection), facts_(facts) {}

void SettingsFlow::saveSettings(bool reconnect, const AppState::Edit& edit) {
  if (reconnect) {
    connection_.saveAndReconnect(edit);
  } else {
    (void)ctx_.state.update(edit);
  }
}

void SettingsFlow::setSplit(const std::optional<std::vector<std::string>>& apps,
                            const std::optional<std::vector<std::string>>& domains,
                            const std::string& mode) {
  saveSettings(reconnects({"excluded_apps", "split_domains", "split_mode"}), [&](AppData& d) {
    if (apps) d.saved.ExcludedApps = normalizeSplitList(*apps, false);
    if (domains) d.saved.SplitDomains = normalizeSplitList(*domains, true);
    if (mode == "include" || mode == "exclude") d.saved.SplitMode = mode;
  });
}

void SettingsFlow::setLanguage(const std::string& lang) {
  saveSettings(reconnects({"lang"}), [&](AppData& d) { d.saved.Lang = normalizeLanguage(lang); });
}

void SettingsFlow::setProtection(const SettingSwitches& switches) {
  // Decided by the switches the route takes, not by those this request named.
  const auto rows = savedSettingRows();
  const bool reconnect = std::any_of(rows.begin(), rows.end(), [](const SettingRow& row) {
    return row.protection && row.effect == SettingEffect::kReconnect;
  });
  saveSettings(reconnect, [&](AppData& d) { applySwitches(d.saved, switches); });
}

void SettingsFlow::setSwitch(std::string_view pageKey, bool on) {
  saveSettings(reconnects({pageKey}), [&](AppData& d) { applySwitches(d.saved, {{pageKey, on}}); });
}

void SettingsFlow::setSplitPresets(std::optional<std::vector<std::string>> presets) {
  // No list at all clears the setting (shown as null); a list given empty stays [] for this
  // run, as the page sent it.
  saveSettings(reconnects({"split_presets"}), [&](AppData& d) { d.saved.SplitPresets = presets; });
}

void SettingsFlow::setChannel(const std::string& channel) {
  saveSettings(reconnects({"update_channel"}),
               [&](AppData& d) { d.saved.UpdateChannel = normalizeChannel(channel); });
}

void SettingsFlow::setAutostart(bool on) {
  Status st = ctx_.services.setAutostart ? ctx_.services.setAutostart(on)
                                         : Status(fail("автозапуск недоступен"));
  if (st) {
    facts_.setAutostart(on);
  } else {
    // The entry may be half changed: the page shows what the system says now.
    facts_.setAutostart(ctx_.services.autostartEnabled && ctx_.services.autostartEnabled());
    (void)ctx_.state.update([&](AppData& d) { d.lastErr = "Автозапуск: " + st.error().message(); });
  }
}

void SettingsFlow::setTrustedWifi(bool isPost, bool addCurrent,
                                  const std::optional<std::vector<std::string>>& trusted,
                                  std::optional<bool> autoConnectUntrusted) {
  if (!isPost) return;
  // Asked before the state is touched, so the name added is the one of this moment.
  const std::string current = ctx_.services.wifiName ? ctx_.services.wifiName() : std::string();
  if (ctx_.services.wifiName) facts_.setWifiName(current);
  saveSettings(reconnects({"trusted_wifi", "auto_connect_untrusted"}), [&](AppData& d) {
    if (addCurrent && !current.empty()) {
      if (!isTrustedSSID(current, d.saved.TrustedWiFi)) d.saved.TrustedWiFi.push_back(current);
    } else if (trusted) {
      d.saved.TrustedWiFi = normalizeTrustedList(*trusted);
    }
    if (autoConnectUntrusted) d.saved.AutoConnectUntrusted = *autoConnectUntrusted;
  });
}

std::optional<std::vector<std::string>> SettingsFlow::runningPrograms() {
  if (!ctx_.services.runningPrograms) return std::nullopt;
  return ctx_.services.runningPrograms();
}

}  // namespace quillnet
