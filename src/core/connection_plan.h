#pragma once
// The connection plan: which core runs, with which builder options, and the order in which
// the fallbacks are tried (Xray to sing-box, TUN to the system proxy). The application's
// connection controller walks the attempts against the runner; quillnet-tool prints their
// configurations. Both take them from here, so the two cannot drift apart.
//
// Pure: the saved settings, the profile and the build settings are only read.

#include <string>
#include <vector>

#include "core/app_config.h"
#include "core/local_ports.h"
#include "core/saved_state.h"
#include "core/singbox_config.h"
#include "core/xray_config.h"
#include "util/error.h"
#include "util/settings.h"

namespace quillnet {

// The core in use: "xray" when saved.Core is exactly "xray" and the profile exists and has
// at least one Xray outbound; otherwise "singbox". The snapshot and telemetry name the core
// by the same rule.
std::string activeCore(const savedState& saved, const AppConfigResp* profile);

struct CoreAttempt {
  std::string core;  // "singbox" or "xray"
  bool tun = false;  // always off for Xray, which has no TUN layout
  // What must have failed for this attempt to be tried: nothing (the first attempt), any
  // failure of the previous attempt (Xray -> sing-box), or a TUN start the system refused
  // for lack of privileges (TUN -> system proxy).
  enum class After { kNothing, kAnyFailure, kTunRefused } after = After::kNothing;

  bool operator==(const CoreAttempt&) const = default;
};

struct ConnectionPlan {
  std::string core;                   // the core in use, as activeCore says
  std::vector<CoreAttempt> attempts;  // in order; never empty
  SingboxBuildOptions singbox;        // as filled from the settings; TunMode as saved
  XrayBuildOptions xray;              // meaningful when core == "xray"
  int proxyPort = kProxyPort;         // the inbound the system proxy points at, both cores
};

// The plan for connecting with `profile` under the saved settings. Only the settings that
// shape the tunnel count: the token and the family-safe and ad-block switches travel with
// the profile request instead, and the service applies them in the profile it sends.
ConnectionPlan planConnection(const savedState& saved, const AppConfigResp& profile,
                              const Settings& build);

// The configuration text for one attempt of the plan: sing-box from the profile's
// SingboxConfig with TunMode forced to `attempt.tun`; Xray with BuildXrayConfigWithPadding
// from the profile's XrayOutbounds and its Xray direct domains. Errors: the builder's, or
// "unknown core" for a core name that is neither.
Result<std::string> buildAttemptConfig(const ConnectionPlan& plan, const CoreAttempt& attempt,
                                       const AppConfigResp& profile);

}  // namespace quillnet
