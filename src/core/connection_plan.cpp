#include "core/connection_plan.h"

#include "core/server_catalogue.h"
#include "util/core_names.h"

namespace quillnet {

namespace {

// The attempts' core names, as the records that carry them hold them.
const std::string kSingbox(kSingboxCore);
const std::string kXray(kXrayCore);

// The builders lay out "exclude" for anything but this exact word; the plan names the
// layout outright, so that the options say what will be built.
std::string splitModeOf(const savedState& saved) {
  return saved.SplitMode == "include" ? "include" : "exclude";
}

SingboxBuildOptions singboxOptions(const savedState& saved, const Settings& build) {
  SingboxBuildOptions o;
  o.ProxyPort = kProxyPort;
  o.ClashAPIPort = kCoreControlPort;
  o.TunMode = saved.TunMode;  // TunInterface stays empty: the builder's own name
  o.FakeDNS = saved.FakeDNS || saved.StealthMode;
  o.StrictRoute = saved.KillSwitch;
  o.LanBypass = !saved.NoLanBypass;
  o.PreferStealth = saved.TrafficPadding || saved.StealthMode;
  o.SmartMultiRegion = !saved.NoSmartMultiRegion;
  o.BlockGambling = saved.BlockGambling;
  o.SafeSearch = saved.SafeSearch;
  o.SelectedServer = saved.SelectedServer;
  o.SplitMode = splitModeOf(saved);
  o.ExcludedApps = saved.ExcludedApps;
  o.SplitDomains = saved.SplitDomains;
  o.SplitPresets = itemsOf(saved.SplitPresets);
  o.RuBypass = !saved.NoRuBypass;
  o.DNSResolvers = build.resolvers;
  return o;
}

// Application exclusions and TUN have no Xray counterpart and are left out.
XrayBuildOptions xrayOptions(const savedState& saved, const Settings& build) {
  XrayBuildOptions o;
  o.ProxyPort = kProxyPort;
  o.SelectedServer = saved.SelectedServer;
  o.SplitDomains = saved.SplitDomains;
  o.SplitPresets = itemsOf(saved.SplitPresets);
  o.SplitMode = splitModeOf(saved);
  o.RuBypass = !saved.NoRuBypass;
  o.MetricsPort = kCoreControlPort;
  o.Padding = saved.TrafficPadding || saved.StealthMode;
  o.ObservatoryURL = build.observatoryUrl;
  return o;
}

}  // namespace

std::string activeCore(const savedState& saved, const AppConfigResp* profile) {
  return profile && xrayCoreActive(saved.Core, *profile) ? kXray : kSingbox;
}

ConnectionPlan planConnection(const savedState& saved, const AppConfigResp& profile,
                              const Settings& build) {
  ConnectionPlan plan;
  plan.core = activeCore(saved, &profile);
  plan.singbox = singboxOptions(saved, build);
  plan.xray = xrayOptions(saved, build);
  plan.proxyPort = kProxyPort;
  using After = CoreAttempt::After;
  if (plan.core == kXray) {
    plan.attempts.push_back({kXray, false, After::kNothing});
    // Without a sing-box configuration there is nothing to fall back to; the Xray error
    // stands. The fallback never tries TUN: it is a rescue, not the user's chosen layout.
    if (profile.hasSingboxConfig()) plan.attempts.push_back({kSingbox, false, After::kAnyFailure});
  } else {
    plan.attempts.push_back({kSingbox, saved.TunMode, After::kNothing});
    // TUN stays on in the saved settings, so the next connect tries it again.
    if (saved.TunMode) plan.attempts.push_back({kSingbox, false, After::kTunRefused});
  }
  return plan;
}

Result<std::string> buildAttemptConfig(const ConnectionPlan& plan, const CoreAttempt& attempt,
                                       const AppConfigResp& profile) {
  if (attempt.core == kXray) {
    return BuildXrayConfigWithPadding(profile.XrayOutbounds, itemsOf(profile.XrayDirectDomains),
                                      plan.xray);
  }
  if (attempt.core != kSingbox) return fail("unknown core " + attempt.core);
  SingboxBuildOptions options = plan.singbox;
  options.TunMode = attempt.tun;
  return BuildSingboxConfig(profile.SingboxConfig, options);
}

}  // namespace quillnet
