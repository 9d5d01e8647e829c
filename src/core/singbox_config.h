#pragma once
// Turns the sing-box configuration of the subscription profile plus the user's settings into
// the configuration the core runs: local inbounds, the chosen server, a direct outbound, the
// DNS block of the protection options, split-tunnelling and filter rules, and the local
// control API. Pure: the profile is only read (the work happens on a deep copy).

#include <string>
#include <string_view>
#include <vector>

#include "core/local_ports.h"
#include "util/error.h"
#include "util/json.h"
#include "util/settings.h"

namespace quillnet {

struct SingboxBuildOptions {
  int ProxyPort = 0;     // mixed inbound; below 1 means 20808
  int ClashAPIPort = 0;  // controller; below 1 means ProxyPort + 2
  bool TunMode = false;
  std::string TunInterface;  // empty means "utun-quill"
  bool FakeDNS = false;
  bool StrictRoute = false;
  bool LanBypass = false;
  bool PreferStealth = false;
  bool SmartMultiRegion = false;
  bool BlockGambling = false;
  bool SafeSearch = false;
  std::string SelectedServer;  // tag of the user's server, or empty
  std::string SplitMode;       // "include", anything else lays out "exclude"
  std::vector<std::string> ExcludedApps;
  std::vector<std::string> SplitDomains;
  std::vector<std::string> SplitPresets;
  bool RuBypass = false;
  // Addresses of the remote, direct and family resolvers (settings of the build).
  Resolvers DNSResolvers;

  bool operator==(const SingboxBuildOptions&) const = default;
};

// Every field zero, off or empty except the two ports. Callers copy it and fill in the rest.
SingboxBuildOptions singboxOptionsTemplate();

// The configuration text (two-space indented JSON, keys ascending). Errors: "empty
// singbox_config" when `profile` is not an object (absent), "failed to clone singbox_config"
// when it cannot be copied. Odd shapes inside the profile never fail the build.
Result<std::string> BuildSingboxConfig(const Json& profile, const SingboxBuildOptions& options);

// Marks `tag` as the "default" of the first selector outbound, provided some outbound carries
// exactly that tag; otherwise (or for an empty tag) leaves `config` untouched.
void ApplySelectedServer(Json& config, std::string_view tag);

// The tag of the server to carry AI services: for each preferred country in turn, the first
// server (not a selector, direct, ... outbound) whose tag names it and names no Russian
// location. Empty when there is none. `outbounds` that is not a list gives empty.
std::string findCleanAiOutboundTag(const Json& outbounds);

}  // namespace quillnet
