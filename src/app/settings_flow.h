#pragma once
// The settings the control page changes. Those whose row in the settings table reconnects
// (core/settings_table.h) reconnect a running tunnel; the others are only saved. Autostart
// lives in the system, not in "state.json".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_context.h"
#include "app/connection_flow.h"
#include "app/platform_facts.h"
#include "core/settings_table.h"

namespace quillnet {

class SettingsFlow {
 public:
  // `connection` and `facts` must outlive this object.
  SettingsFlow(AppContext ctx, ConnectionFlow& connection, PlatformFacts& facts);
  SettingsFlow(const SettingsFlow&) = delete;
  SettingsFlow& operator=(const SettingsFlow&) = delete;

  void setSplit(const std::optional<std::vector<std::string>>& apps,
                const std::optional<std::vector<std::string>>& domains, const std::string& mode);
  void setLanguage(const std::string& lang);
  // "/api/tun": the protection switches the request named.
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

 private:
  // Saves the edit; with `reconnect`, as ConnectionFlow::saveAndReconnect.
  void saveSettings(bool reconnect, const AppState::Edit& edit);

  const AppContext ctx_;
  ConnectionFlow& connection_;
  PlatformFacts& facts_;
};

}  // namespace quillnet
