/*
 * Builds the application from the saved state and wires the feature objects together, each created
 * with the shared context in the order the members are declared. It serves the page's state in two
 * ways. snapshotBase() copies the state once and fills every key except "presets", "profile" and
 * "servers". snapshot() encodes those three on each call. snapshotReply() takes them from
 * `snapshotTexts_`, which also supplies the revision used to leave them out and their deflated
 * forms for gzip.
 */
#include "app/desktop_app.h"

#include <map>
#include <string_view>
#include <utility>

#include "core/local_ports.h"
#include "core/presets.h"
#include "core/server_catalogue.h"
#include "core/settings_table.h"
#include "service/state_file.h"
#include "util/app_version.h"
#include "util/build_info.h"
#include "util/core_names.h"
#include "util/gzip.h"

namespace quillnet {

namespace {

// Only the saved part is read from disk; everything else in AppData starts at its defaults.
AppData initialData(const std::string& dataDir) {
  AppData d;
  d.saved = loadStateFileKeepingBad(dataDir);
  return d;
}

}  // namespace

// `quitCh` is declared before `services_`, so it reads the clock from the parameter before that is
// moved. The members after `services_` read the moved copy instead. The pause lambda refers to
// `pause_`, which is built after `connection_`; it is only called when a tunnel starts.
desktopApp::desktopApp(std::string dataDirIn, std::string hwidIn, std::string csrfIn,
                       Settings settingsIn, AppServices services)
    : dataDir(std::move(dataDirIn)),
      hwid(std::move(hwidIn)),
      csrf(std::move(csrfIn)),
      settings(std::move(settingsIn)),
      quitCh(*services.clock),
      services_(std::move(services)),
      state_(initialData(dataDir),
             [dir = dataDir](const std::string& text) { return saveStateText(dir, text); }),
      facts_(services_.autostartEnabled, services_.wifiName, services_.factsInterval,
             *services_.clock),
      // Every tunnel start ends a pause in force.
      connection_(context(), [this] { pause_.endPause(); }),
      pause_(context(), connection_),
      settingsFlow_(context(), connection_, facts_),
      account_(context(), connection_),
      updates_(context(), connection_, quitCh) {
  // Started only once every member exists.
  facts_.start();
}

desktopApp::~desktopApp() {
  // The core is left running here; stopping it is not part of this destructor.
  stopBackground();
}

AppContext desktopApp::context() {
  return AppContext{dataDir, hwid, settings, services_, state_, tasks_, shutdown_.get_token()};
}

void desktopApp::stopBackground() {
  // The stop request goes first, so that service calls still in flight end early. Waiting on the
  // loops and tasks comes after that, and `tasks_` is joined last.
  shutdown_.request_stop();
  facts_.stop();
  connection_.stop();
  if (autoHeal_) autoHeal_->stop();
  if (wifiWatcher_) wifiWatcher_->stop();
  pause_.stop();
  tasks_.stopAndJoin();
}

void desktopApp::startAutoHealLoop() {
  // Without a controller there is no core to check, so no loop starts.
  if (!services_.controller) return;
  AutoHealOptions options;
  options.probeUrl = settings.probeUrl;
  options.stop = shutdown_.get_token();
  options.clock = services_.clock;
  autoHeal_ = std::make_unique<AutoHealLoop>(
      state_, *services_.controller,
      [this](const std::string& token, bool familySafe, bool adBlock, uint64_t ticket) {
        // The loop's ticket is passed along, so a connect that a disconnect has overtaken since
        // then starts nothing.
        connection_.connectNow(token, familySafe, adBlock, ticket);
      },
      std::move(options));
  autoHeal_->start(settings.intervals.autoHeal);
}

void desktopApp::startWifiWatcher() {
  if (!services_.controller) return;
  wifiWatcher_ = std::make_unique<WifiWatcher>(
      state_, *services_.controller, services_.wifiName,
      [this](const std::string& token, bool familySafe, bool adBlock, uint64_t ticket) {
        connection_.connectNow(token, familySafe, adBlock, ticket);
      },
      *services_.clock);
  wifiWatcher_->start(settings.intervals.wifiWatch);
}

desktopApp::SnapshotBase desktopApp::snapshotBase() {
  // No lock of the state is held for the core's status and the counters; the two facts
  // that need a system command are the last values read in the background.
  RunnerStatus rs = services_.controller ? services_.controller->status() : RunnerStatus{};
  TrafficStats traffic = services_.controller ? services_.controller->traffic() : TrafficStats{};
  SnapshotBase base{state_.get(), {}};
  const AppData& d = base.data;
  const savedState& s = d.saved;

  // Keys come out in ascending order; records inside keep their own declared order.
  std::map<std::string, OrderedJson>& o = base.keys;
  showSettingRows(s, o);
  const AppConfigResp* profile = d.profile.get();

  o["active_core"] = profile && xrayCoreActive(s.Core, *profile) ? kXrayCore : kSingboxCore;
  o["autostart"] = facts_.autostart();
  o["csrf"] = csrf;
  o["current_ssid"] = facts_.wifiName();
  // The application's own error wins; the runner's last error shows only when there is none.
  o["error"] = d.lastErr.empty() ? rs.lastError : d.lastErr;
  o["note"] = d.note;
  o["os"] = std::string(kOsName);
  const auto now = std::chrono::system_clock::now();
  int64_t pausedUntil = 0;
  // Reported as seconds since the epoch only while the pause lies ahead; a pause that is unset or
  // already over reads 0.
  if (d.pauseUntil != std::chrono::system_clock::time_point{} && now < d.pauseUntil) {
    pausedUntil =
        std::chrono::duration_cast<std::chrono::seconds>(d.pauseUntil.time_since_epoch()).count();
  }
  o["paused_until"] = pausedUntil;
  o["proxy_port"] = rs.proxyPort;
  o["running"] = rs.running;
  o["traffic"] = toJson(traffic);
  o["update"] = d.update;
  o["update_msg"] = d.updMsg;
  o["version"] = std::string(appVersion());
  return base;
}

OrderedJson desktopApp::snapshot() {
  SnapshotBase base = snapshotBase();
  const AppData& d = base.data;
  const AppConfigResp* profile = d.profile.get();
  auto& o = base.keys;
  // An empty or missing preset list is shown as the default Presets().
  o["presets"] = toJson(d.presets && !d.presets->empty() ? *d.presets : Presets());
  o["profile"] = profile ? encodeAppConfig(*profile) : OrderedJson(nullptr);
  o["servers"] = toJson(serverList(profile, d.saved.Core));
  OrderedJson out = OrderedJson::object();
  // `o` is a std::map, so the keys are copied into the object in ascending order.
  for (auto& [k, v] : o) out[k] = std::move(v);
  return out;
}

desktopApp::SnapshotText desktopApp::snapshotReply(const std::optional<std::string>& since,
                                                   bool gzip) {
  SnapshotBase base = snapshotBase();
  const AppData& d = base.data;
  const bool xrayActive = d.profile && xrayCoreActive(d.saved.Core, *d.profile);
  // The cached texts depend on the profile, the active core and the presets, which are the same
  // inputs snapshot() uses.
  const auto texts = snapshotTexts_.texts(d.profile, xrayActive, d.presets);

  // Each key's value, in ascending key order: encoded now, or one of the kept parts.
  std::map<std::string, std::string> encoded;
  for (const auto& [k, v] : base.keys) encoded.emplace(k, encodeJson(v));
  struct Value {
    const std::string* text = nullptr;
    const SnapshotPart* part = nullptr;
  };
  // Keys are views into `encoded` and into string literals, both of which outlive `values`. The
  // sorted map places "presets", "profile", "revision" and "servers" among the other keys in
  // ascending order, just as snapshot() does.
  std::map<std::string_view, Value> values;
  for (const auto& [k, v] : encoded) values.emplace(k, Value{&v, nullptr});
  std::string revision;
  bool sendTexts = true;
  if (since) {
    revision = encodeJson(OrderedJson(std::to_string(texts->revision)));
    values.emplace("revision", Value{&revision, nullptr});
    // When the page already holds the current revision, the three large parts are left out.
    sendTexts = *since != std::to_string(texts->revision);
  }
  if (sendTexts) {
    values.emplace("presets", Value{nullptr, texts->presets.get()});
    values.emplace("profile", Value{nullptr, texts->profile.get()});
    values.emplace("servers", Value{nullptr, texts->servers.get()});
  }

  // Writes the object through `text` (for what is written as it is) and `part` (for the
  // kept parts). The keys are plain lower-case names: nothing in them needs an escape.
  auto write = [&values](auto&& text, auto&& part) {
    bool first = true;
    for (const auto& [k, v] : values) {
      text(first ? "{\"" : ",\"");
      first = false;
      text(k);
      text("\":");
      if (v.part) {
        part(*v.part);
      } else {
        text(*v.text);
      }
    }
    text("}\n");
  };
  SnapshotText out;
  // Gzip is used only when the large parts are sent; a smaller reply stays plain even when the
  // client accepts gzip.
  if (gzip && sendTexts) {
    GzipWriter w;
    // Plain text is compressed as it is written, while the cached parts are added already
    // deflated.
    write([&w](std::string_view t) { w.text(t); },
          [&w](const SnapshotPart& p) { w.deflated(p.deflated()); });
    out.body = w.finish();
    out.gzip = true;
    return out;
  }
  // The exact length. 3 covers "{" and "}\n", and 4 covers each key's two quotes, its colon and
  // its comma. For example, {"a":1,"b":2} plus a line end is 3+6+6 = 15.
  size_t size = 3;
  for (const auto& [k, v] : values) {
    size += k.size() + 4 + (v.part ? v.part->text().size() : v.text->size());
  }
  out.body.reserve(size);
  write([&out](std::string_view t) { out.body += t; },
        [&out](const SnapshotPart& p) { out.body += p.text(); });
  return out;
}

}  // namespace quillnet
