// The account and tool operations: devices of the subscription, pairing by a short code,
// diagnostics with their upload, the exit-address check, and the presets download at
// start-up. Each copies what it needs from the state, works without the lock, and stores
// the outcome with one update.

#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/account_flow.h"

#include <memory>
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
  // The profile is copied, and only the copy gets the new list, so readers still holding the old
  // pointer keep the old devices.
  auto copy = std::make_shared<AppConfigResp>(profile);
  copy->BoundDevices = std::move(list);
  return copy;
}

// The reachability targets in the order the page lists them.
constexpr const char* kCheckIpTargetOrder[] = {"YouTube", "ChatGPT", "Telegram", "Google"};

}  // namespace

// Keeps a reference to the connection flow, which must outlive this object; pollPairing uses it to
// refresh the profile.
AccountFlow::AccountFlow(AppContext ctx, ConnectionFlow& connection)
    : ctx_(std::move(ctx)), connection_(connection) {}

void AccountFlow::unlinkDevice(const std::string& text, const std::string& deviceId) {
  // Without a service client nothing happens and no error is stored.
  if (!ctx_.service()) return;
  const ParsedToken t = ParseToken(text, ctx_.defaultBase(), ctx_.defaultBase());
  auto changed = removeBoundDeviceCascade(*ctx_.service(), ctx_.dataDir, t.base, t.token, deviceId,
                                          ctx_.shutdown);
  (void)ctx_.state.update([&](AppData& d) {
    if (!changed) {
      d.lastErr = changed.error().message();
    } else if (changed->ok && d.profile) {
      d.profile = withDevices(*d.profile, std::move(changed->devices));
      d.lastErr.clear();
    }
  });
}

void AccountFlow::renameDevice(const std::string& text, const std::string& deviceId,
                               const std::string& label) {
  if (!ctx_.service()) return;
  const ParsedToken t = ParseToken(text, ctx_.defaultBase(), ctx_.defaultBase());
  // Same flow as unlinkDevice, with the new label passed to the service.
  auto changed = renameBoundDeviceCascade(*ctx_.service(), ctx_.dataDir, t.base, t.token, deviceId,
                                          label, ctx_.shutdown);
  (void)ctx_.state.update([&](AppData& d) {
    if (!changed) {
      d.lastErr = changed.error().message();
    } else if (changed->ok && d.profile) {
      d.profile = withDevices(*d.profile, std::move(changed->devices));
      d.lastErr.clear();
    }
  });
}

Result<PairCodeResp> AccountFlow::startPairing() {
  // Returned as an error, so the route answers 502 with this message.
  if (!ctx_.service()) return fail("нет клиента службы");
  return requestPairCodeCascade(*ctx_.service(), ctx_.dataDir, ctx_.defaultBase(), ctx_.shutdown);
}

Result<PairPollOutcome> AccountFlow::pollPairing(const std::string& code) {
  if (!ctx_.service()) return fail("нет клиента службы");
  auto polled =
      pollPairCodeCascade(*ctx_.service(), ctx_.dataDir, ctx_.defaultBase(), code, ctx_.shutdown);
  // A service failure passes through unchanged, and nothing is stored.
  if (!polled) return fail(polled.error());
  PairPollOutcome out;
  out.reply = std::move(*polled);
  out.linked = out.reply.Status == "linked";
  if (!out.linked) return out;
  // The subscription URL wins over the token; with an empty URL and the token " abc ", "abc" is
  // kept.
  out.kept = !out.reply.SubscriptionURL.empty() ? out.reply.SubscriptionURL
                                                : std::string(trimSpace(out.reply.Token));
  // Linked, but with nothing to keep: returned without saving or refreshing.
  if (out.kept.empty()) return out;
  // A failed save is only logged; the outcome still reports linked together with kept.
  if (auto st = ctx_.state.update([&](AppData& d) { d.saved.Token = out.kept; }); !st) {
    logLine("Failed to save the paired subscription: " + st.error().message());
  }
  // The page shows the new subscription from the snapshot the route takes next.
  if (auto r = connection_.refreshProfile(false); !r) {
    logLine("profile refresh after pairing failed: " + r.error().message());
  }
  return out;
}

DiagOutcome AccountFlow::runDiagnostics(bool upload) {
  // With no controller, the status is default-constructed.
  const RunnerStatus rs = ctx_.controller() ? ctx_.controller()->status() : RunnerStatus{};
  const AppData d = ctx_.state.get();
  const std::string base = ParseToken(d.saved.Token, ctx_.defaultBase(), ctx_.defaultBase()).base;
  // The xray core is named only when a profile is loaded and xrayCoreActive agrees; otherwise it
  // is singbox.
  const std::string core =
      std::string(d.profile && xrayCoreActive(d.saved.Core, *d.profile) ? kXrayCore : kSingboxCore);

  std::vector<std::string> bases;
  // Without a service client, bases stays empty and diagnostics run with no candidates.
  if (ctx_.service()) bases = ctx_.service()->candidates(ctx_.dataDir, base);
  DiagOptions options;
  if (auto u = parseBaseUrl(ctx_.defaultBase())) options.defaultHost = u->host;
  options.probeUrl = ctx_.settings.probeUrl;
  options.caFile = ctx_.settings.caFile;
  options.stop = ctx_.shutdown;
  DiagOutcome out;
  // Diagnostics always run; the upload happens only when asked for and a service client exists,
  // and a failed upload is logged and leaves code at its default.
  out.report = RunDiagnostics(bases, rs.proxyPort, rs.running, options);
  if (upload && ctx_.service()) {
    const std::string body =
        encodeDiagUpload(out.report, core, kOsName, appVersion(), recentLogLines());
    if (auto code =
            uploadDiagReportCascade(*ctx_.service(), ctx_.dataDir, base, body, ctx_.shutdown)) {
      out.code = std::move(*code);
    } else {
      logLine("diagnostics upload failed: " + code.error().message());
    }
  }
  return out;
}

OrderedJson AccountFlow::checkExitAddress() {
  const RunnerStatus rs = ctx_.controller() ? ctx_.controller()->status() : RunnerStatus{};
  CheckIpOptions options;
  options.ipUrl = normalizeBase(ctx_.defaultBase()) + "/api/ip";
  // Targets are probed in the fixed order above, not in the order of the settings map.
  for (const char* name : kCheckIpTargetOrder) {
    auto it = ctx_.settings.checkIpTargets.find(name);
    // A target missing from the settings is probed at no address, so it shows as failed.
    options.targets.emplace_back(
        name, it == ctx_.settings.checkIpTargets.end() ? std::string() : it->second);
  }
  // Port 0 when the runner is stopped or reports no port.
  options.proxyPort = rs.running && rs.proxyPort > 0 ? rs.proxyPort : 0;
  options.stop = ctx_.shutdown;
  CheckIpResult r = RunCheckIp(options);
  // Read from the state after the probe, separately from the runner status taken before it.
  const bool fakeDns = ctx_.state.get().saved.FakeDNS;

  OrderedJson targets = OrderedJson::array();
  for (const auto& p : r.targets) targets.push_back(toJson(p));
  OrderedJson o = OrderedJson::object();  // keys in ascending order
  // The dns label depends only on the saved FakeDNS switch.
  o["dns"] = fakeDns ? "FakeDNS" : "Системный";
  o["ip"] = r.ip;
  o["running"] = rs.running;
  o["targets"] = std::move(targets);
  return o;
}

void AccountFlow::startPresetsTask() {
  if (!ctx_.service()) return;
  // The task captures this, so the flow must outlive it; the stop token is handed to the download.
  ctx_.tasks.spawn([this](std::stop_token stop) {
    const std::string token = ctx_.state.get().saved.Token;
    const std::string base = ParseToken(token, ctx_.defaultBase(), ctx_.defaultBase()).base;
    auto list = fetchPresetsCascade(*ctx_.service(), ctx_.dataDir, base, stop);
    // An empty list leaves the presets in the state unchanged.
    if (list.empty()) return;
    // The list is stored as a shared const list and replaced whole, like the profile.
    auto shared = std::make_shared<const std::vector<RoutingPreset>>(std::move(list));
    (void)ctx_.state.update([&](AppData& d) { d.presets = std::move(shared); });
  });
}

}  // namespace quillnet
