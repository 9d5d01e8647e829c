// The account and tool operations: devices of the subscription, pairing by a short code,
// diagnostics with their upload, the exit-address check, and the presets download at
// start-up. Each copies what it needs from the state, works without the lock, and stores
// the outcome with one update.

#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/desktop_app.h"
#include "core/server_catalogue.h"
#include "core/token.h"
#include "service/account.h"
#include "tunnel/check_ip.h"
#include "tunnel/diagnostics.h"
#include "util/app_version.h"
#include "util/build_info.h"
#include "util/core_names.h"
#include "util/log.h"
#include "util/strings.h"

namespace quillnet {

namespace {

// The device list of a profile that is otherwise unchanged: profiles are shared and never
// edited in place.
std::shared_ptr<const AppConfigResp> withDevices(const AppConfigResp& profile,
                                                 std::optional<std::vector<BoundDevice>> list) {
  auto copy = std::make_shared<AppConfigResp>(profile);
  copy->BoundDevices = std::move(list);
  return copy;
}

// The reachability targets in the order the page lists them.
constexpr const char* kCheckIpTargetOrder[] = {"YouTube", "ChatGPT", "Telegram", "Google"};

}  // namespace

void desktopApp::unlinkDevice(const std::string& text, const std::string& deviceId) {
  if (!services_.service) return;
  const ParsedToken t = ParseToken(text, defaultBase(), defaultBase());
  auto changed = removeBoundDeviceCascade(*services_.service, dataDir, t.base, t.token, deviceId,
                                          shutdown_.get_token());
  (void)state_.update([&](AppData& d) {
    if (!changed) {
      d.lastErr = changed.error().message();
    } else if (changed->ok && d.profile) {
      d.profile = withDevices(*d.profile, std::move(changed->devices));
      d.lastErr.clear();
    }
  });
}

void desktopApp::renameDevice(const std::string& text, const std::string& deviceId,
                              const std::string& label) {
  if (!services_.service) return;
  const ParsedToken t = ParseToken(text, defaultBase(), defaultBase());
  auto changed = renameBoundDeviceCascade(*services_.service, dataDir, t.base, t.token, deviceId,
                                          label, shutdown_.get_token());
  (void)state_.update([&](AppData& d) {
    if (!changed) {
      d.lastErr = changed.error().message();
    } else if (changed->ok && d.profile) {
      d.profile = withDevices(*d.profile, std::move(changed->devices));
      d.lastErr.clear();
    }
  });
}

Result<PairCodeResp> desktopApp::startPairing() {
  if (!services_.service) return fail("нет клиента службы");
  return requestPairCodeCascade(*services_.service, dataDir, defaultBase(), shutdown_.get_token());
}

Result<PairPollOutcome> desktopApp::pollPairing(const std::string& code) {
  if (!services_.service) return fail("нет клиента службы");
  auto polled =
      pollPairCodeCascade(*services_.service, dataDir, defaultBase(), code, shutdown_.get_token());
  if (!polled) return fail(polled.error());
  PairPollOutcome out;
  out.reply = std::move(*polled);
  out.linked = out.reply.Status == "linked";
  if (!out.linked) return out;
  out.kept = !out.reply.SubscriptionURL.empty() ? out.reply.SubscriptionURL
                                                : std::string(trimSpace(out.reply.Token));
  if (out.kept.empty()) return out;
  if (auto st = state_.update([&](AppData& d) { d.saved.Token = out.kept; }); !st) {
    logLine("Failed to save the paired subscription: " + st.error().message());
  }
  // The page shows the new subscription from the snapshot the route takes next.
  if (auto r = refreshProfile(false); !r) {
    logLine("profile refresh after pairing failed: " + r.error().message());
  }
  return out;
}

DiagOutcome desktopApp::runDiagnostics(bool upload) {
  const RunnerStatus rs = services_.controller ? services_.controller->status() : RunnerStatus{};
  const AppData d = state_.get();
  const std::string base = ParseToken(d.saved.Token, defaultBase(), defaultBase()).base;
  const std::string core =
      std::string(d.profile && xrayCoreActive(d.saved.Core, *d.profile) ? kXrayCore : kSingboxCore);

  std::vector<std::string> bases;
  if (services_.service) bases = services_.service->candidates(dataDir, base);
  DiagOptions options;
  if (auto u = parseBaseUrl(defaultBase())) options.defaultHost = u->host;
  options.probeUrl = settings.probeUrl;
  options.caFile = settings.caFile;
  options.stop = shutdown_.get_token();
  DiagOutcome out;
  out.report = RunDiagnostics(bases, rs.proxyPort, rs.running, options);
  if (upload && services_.service) {
    const std::string body =
        encodeDiagUpload(out.report, core, kOsName, appVersion(), recentLogLines());
    if (auto code = uploadDiagReportCascade(*services_.service, dataDir, base, body,
                                            shutdown_.get_token())) {
      out.code = std::move(*code);
    } else {
      logLine("diagnostics upload failed: " + code.error().message());
    }
  }
  return out;
}

OrderedJson desktopApp::checkExitAddress() {
  const RunnerStatus rs = services_.controller ? services_.controller->status() : RunnerStatus{};
  CheckIpOptions options;
  options.ipUrl = normalizeBase(defaultBase()) + "/api/ip";
  for (const char* name : kCheckIpTargetOrder) {
    auto it = settings.checkIpTargets.find(name);
    // A target missing from the settings is probed at no address, so it shows as failed.
    options.targets.emplace_back(name,
                                 it == settings.checkIpTargets.end() ? std::string() : it->second);
  }
  options.proxyPort = rs.running && rs.proxyPort > 0 ? rs.proxyPort : 0;
  options.stop = shutdown_.get_token();
  CheckIpResult r = RunCheckIp(options);
  const bool fakeDns = state_.get().saved.FakeDNS;

  OrderedJson targets = OrderedJson::array();
  for (const auto& p : r.targets) targets.push_back(toJson(p));
  OrderedJson o = OrderedJson::object();  // keys in ascending order
  o["dns"] = fakeDns ? "FakeDNS" : "Системный";
  o["ip"] = r.ip;
  o["running"] = rs.running;
  o["targets"] = std::move(targets);
  return o;
}

void desktopApp::startPresetsTask() {
  if (!services_.service) return;
  tasks_.spawn([this](std::stop_token stop) {
    const std::string token = state_.get().saved.Token;
    const std::string base = ParseToken(token, defaultBase(), defaultBase()).base;
    auto list = fetchPresetsCascade(*services_.service, dataDir, base, stop);
    if (list.empty()) return;
    (void)state_.update([&](AppData& d) { d.presets = std::move(list); });
  });
}

}  // namespace quillnet
