#include "app/desktop_app.h"

#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "core/local_ports.h"
#include "util/build_info.h"
#include "util/files.h"

namespace quillnet {

namespace fs = std::filesystem;

void desktopApp::loadState() {
  auto text = readFile(fs::path(dataDir) / kStateFile, 16 * 1024 * 1024);
  saved = text ? decodeSavedState(*text) : savedState{};
}

void desktopApp::saveState() {
  // Replaced through a temporary file so that a crash mid-save cannot lose the settings.
  (void)writeFileAtomic(fs::path(dataDir) / kStateFile, encodeSavedState(saved));
}

OrderedJson desktopApp::snapshot() {
  // The runner's lock is never taken under the application lock: ask it first.
  RunnerStatus rs = runner ? runner->Status() : RunnerStatus{};
  std::lock_guard lock(mu);
  const savedState& s = saved;
  // Keys come out in ascending order; records inside keep their own declared order.
  std::map<std::string, OrderedJson> o;
  auto list = [](const std::vector<std::string>& v) {
    return v.empty() ? OrderedJson(nullptr) : OrderedJson(v);
  };

  o["active_core"] = "singbox";  // Xray needs a profile with Xray outbounds
  o["adblock"] = s.AdBlock;
  o["auto_connect_untrusted"] = s.AutoConnectUntrusted;
  o["auto_heal"] = !s.NoAutoHeal;
  o["auto_update"] = !s.NoAutoUpdate;
  o["block_gambling"] = s.BlockGambling;
  o["core"] = s.Core.empty() ? std::string("singbox") : s.Core;
  o["csrf"] = csrf;
  o["error"] = lastErr.empty() ? rs.lastError : lastErr;
  o["excluded_apps"] = list(s.ExcludedApps);
  o["fake_dns"] = s.FakeDNS;
  o["family_safe"] = s.FamilySafe;
  o["kill_switch"] = s.KillSwitch;
  o["lan_bypass"] = !s.NoLanBypass;
  o["lang"] = s.Lang;
  o["note"] = note;
  o["os"] = std::string(kOsName);
  auto now = std::chrono::system_clock::now();
  int64_t pausedUntil = 0;
  if (pauseUntil != std::chrono::system_clock::time_point{} && now < pauseUntil) {
    pausedUntil =
        std::chrono::duration_cast<std::chrono::seconds>(pauseUntil.time_since_epoch()).count();
  }
  o["paused_until"] = pausedUntil;
  o["profile"] = nullptr;
  o["proxy_port"] = rs.proxyPort;
  o["ru_bypass"] = !s.NoRuBypass;
  o["running"] = rs.running;
  o["safe_search"] = s.SafeSearch;
  o["selected_server"] = s.SelectedServer;
  o["servers"] = nullptr;
  o["smart_multi_region"] = !s.NoSmartMultiRegion;
  o["split_domains"] = list(s.SplitDomains);
  o["split_mode"] = s.SplitMode == "include" ? "include" : "exclude";
  o["split_presets"] = s.SplitPresets ? OrderedJson(*s.SplitPresets) : OrderedJson(nullptr);
  o["stealth_mode"] = s.StealthMode;
  o["token"] = s.Token;
  o["traffic"] = toJson(traffic.Get());
  o["traffic_padding"] = s.TrafficPadding;
  o["trusted_wifi"] = list(s.TrustedWiFi);
  o["tun_mode"] = s.TunMode;
  o["update"] = nullptr;
  o["update_channel"] = s.UpdateChannel == "beta" ? "beta" : "stable";
  o["update_msg"] = updMsg;
  o["version"] = std::string(kAppVersion);
  OrderedJson out = OrderedJson::object();
  for (auto& [k, v] : o) out[k] = std::move(v);
  return out;
}

}  // namespace quillnet
