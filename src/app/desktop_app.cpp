#include "app/desktop_app.h"

#include <filesystem>
#include <map>
#include <utility>

#include "core/local_ports.h"
#include "core/presets.h"
#include "core/server_catalogue.h"
#include "util/app_version.h"
#include "util/build_info.h"
#include "util/core_names.h"
#include "util/files.h"
#include "util/log.h"

namespace quillnet {

namespace fs = std::filesystem;

namespace {
constexpr size_t kMaxStateBytes = 16 * 1024 * 1024;
}  // namespace

savedState loadStateFile(const std::string& dataDir) {
  auto text = readFile(fs::path(dataDir) / kStateFile, kMaxStateBytes);
  return text ? decodeSavedState(*text) : savedState{};
}

Status saveStateFile(const std::string& dataDir, const savedState& saved) {
  // Replaced through a temporary file so that a crash mid-save cannot lose the settings.
  return writeFileAtomic(fs::path(dataDir) / kStateFile, encodeSavedState(saved));
}

namespace {

// loadStateFile, except that a file which is there but holds no settings (cut short by a
// crash, overwritten by something else, unreadable) is first kept as "state.json.bad": the defaults
// apply, and the next save must not destroy what may still be recovered by hand (the
// subscription link above all).
savedState loadStateKeepingBad(const std::string& dataDir) {
  const fs::path file = fs::path(dataDir) / kStateFile;
  auto text = readFile(file, kMaxStateBytes);
  if (text) {
    if (auto saved = tryDecodeSavedState(*text)) return *saved;
  } else if (text.error().is(ErrorKind::kNotFound)) {
    return {};  // a first start: nothing to keep
  } else {
    // Unreadable (no access, not a regular file, too large): the next save would replace
    // it just the same.
    logLine(std::string(kStateFile) + ": " + text.error().message());
  }
  fs::path bad = file;
  bad += ".bad";
  std::error_code ec;
  fs::remove(bad, ec);  // an older one: the newest bad file is the one worth having
  fs::rename(file, bad, ec);
  if (ec) {
    logLine(std::string(kStateFile) + " holds no settings and could not be kept as " +
            bad.filename().string() + ": " + ec.message() + "; the defaults apply");
  } else {
    logLine(std::string(kStateFile) + " holds no settings: kept as " + bad.filename().string() +
            "; the defaults apply");
  }
  return {};
}

AppData initialData(const std::string& dataDir) {
  AppData d;
  d.saved = loadStateKeepingBad(dataDir);
  return d;
}

}  // namespace

desktopApp::desktopApp(std::string dataDirIn, std::string hwidIn, std::string csrfIn,
                       Settings settingsIn, AppServices services)
    : dataDir(std::move(dataDirIn)),
      hwid(std::move(hwidIn)),
      csrf(std::move(csrfIn)),
      settings(std::move(settingsIn)),
      services_(std::move(services)),
      state_(initialData(dataDir),
             [dir = dataDir](const std::string& text) {
               return writeFileAtomic(fs::path(dir) / kStateFile, text);
             }),
      facts_(services_.autostartEnabled, services_.wifiName, services_.factsInterval) {
  facts_.start();
}

desktopApp::~desktopApp() {
  stopBackground();
}

void desktopApp::stopBackground() {
  shutdown_.request_stop();
  facts_.stop();
  refreshTicker_.stop();
  if (autoHeal_) autoHeal_->stop();
  if (wifiWatcher_) wifiWatcher_->stop();
  pauseTimer_.stop();
  tasks_.stopAndJoin();
}

OrderedJson desktopApp::snapshot() {
  // No lock of the state is held for the core's status and the counters; the two facts
  // that need a system command are the last values read in the background.
  RunnerStatus rs = services_.controller ? services_.controller->status() : RunnerStatus{};
  TrafficStats traffic = services_.controller ? services_.controller->traffic() : TrafficStats{};
  const bool autostart = facts_.autostart();
  const std::string ssid = facts_.wifiName();
  const AppData d = state_.get();
  const savedState& s = d.saved;

  // Keys come out in ascending order; records inside keep their own declared order.
  std::map<std::string, OrderedJson> o;
  auto list = [](const std::vector<std::string>& v) {
    return v.empty() ? OrderedJson(nullptr) : OrderedJson(v);
  };
  const AppConfigResp* profile = d.profile.get();

  o["active_core"] = profile && xrayCoreActive(s.Core, *profile) ? kXrayCore : kSingboxCore;
  o["adblock"] = s.AdBlock;
  o["auto_connect_untrusted"] = s.AutoConnectUntrusted;
  o["auto_heal"] = !s.NoAutoHeal;
  o["auto_update"] = !s.NoAutoUpdate;
  o["autostart"] = autostart;
  o["block_gambling"] = s.BlockGambling;
  o["core"] = s.Core.empty() ? std::string(kSingboxCore) : s.Core;
  o["csrf"] = csrf;
  o["current_ssid"] = ssid;
  o["error"] = d.lastErr.empty() ? rs.lastError : d.lastErr;
  o["excluded_apps"] = list(s.ExcludedApps);
  o["fake_dns"] = s.FakeDNS;
  o["family_safe"] = s.FamilySafe;
  o["kill_switch"] = s.KillSwitch;
  o["lan_bypass"] = !s.NoLanBypass;
  o["lang"] = s.Lang;
  o["note"] = d.note;
  o["os"] = std::string(kOsName);
  const auto now = std::chrono::system_clock::now();
  int64_t pausedUntil = 0;
  if (d.pauseUntil != std::chrono::system_clock::time_point{} && now < d.pauseUntil) {
    pausedUntil =
        std::chrono::duration_cast<std::chrono::seconds>(d.pauseUntil.time_since_epoch()).count();
  }
  o["paused_until"] = pausedUntil;
  o["presets"] = toJson(d.presets.empty() ? Presets() : d.presets);
  o["profile"] = profile ? encodeAppConfig(*profile) : OrderedJson(nullptr);
  o["proxy_port"] = rs.proxyPort;
  o["ru_bypass"] = !s.NoRuBypass;
  o["running"] = rs.running;
  o["safe_search"] = s.SafeSearch;
  o["selected_server"] = s.SelectedServer;
  o["servers"] = toJson(serverList(profile, s.Core));
  o["smart_multi_region"] = !s.NoSmartMultiRegion;
  o["split_domains"] = list(s.SplitDomains);
  o["split_mode"] = s.SplitMode == "include" ? "include" : "exclude";
  o["split_presets"] = s.SplitPresets ? OrderedJson(*s.SplitPresets) : OrderedJson(nullptr);
  o["stealth_mode"] = s.StealthMode;
  o["token"] = s.Token;
  o["traffic"] = toJson(traffic);
  o["traffic_padding"] = s.TrafficPadding;
  o["trusted_wifi"] = list(s.TrustedWiFi);
  o["tun_mode"] = s.TunMode;
  o["update"] = d.update;
  o["update_channel"] = normalizeChannel(s.UpdateChannel);
  o["update_msg"] = d.updMsg;
  o["version"] = std::string(appVersion());
  OrderedJson out = OrderedJson::object();
  for (auto& [k, v] : o) out[k] = std::move(v);
  return out;
}

}  // namespace quillnet
