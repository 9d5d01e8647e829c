#pragma once
// The complete Xray configuration for one connection: two local inbounds (SOCKS and HTTP),
// the profile's servers followed by "direct" and "block", routing rules for split
// tunnelling, a least-ping balancer when the user left the choice to the core, and the
// statistics and metrics listener that the traffic monitor reads.
//
// Pure: the profile's outbound objects are only read (every outbound is copied), nothing is
// kept between calls, any thread may call it. Odd shapes in the profile never fail the
// build: a value of the wrong type counts as absent.

#include <string>
#include <string_view>
#include <vector>

#include "core/local_ports.h"
#include "util/error.h"
#include "util/json.h"

namespace quillnet {

inline constexpr std::string_view kXraySocksInTag = "socks-in";
inline constexpr std::string_view kXrayHttpInTag = "http-in";
inline constexpr std::string_view kXrayDirectTag = "direct";
inline constexpr std::string_view kXrayBlockTag = "block";
inline constexpr std::string_view kXrayBalancerTag = "auto-bal";
inline constexpr std::string_view kXrayMetricsTag = "metrics_out";
// What the padding step writes into an XHTTP transport that has no padding of its own.
inline constexpr std::string_view kXrayDefaultPadding = "200-1200";

// The two selections besides the empty one that mean "let the core choose".
inline constexpr std::string_view kAutoSelectionRu = "⚡ Авто";
inline constexpr std::string_view kAutoSelectionEn = "⚡ Auto";

// The user's choices and the local ports for one Xray configuration. Application
// exclusions and TUN have no place here: the Xray layout has neither.
struct XrayBuildOptions {
  int ProxyPort = 0;           // HTTP inbound; SOCKS listens on the next port (below 1: 20808)
  std::string SelectedServer;  // the saved choice; empty, "⚡ Авто" or "⚡ Auto" mean automatic
  std::vector<std::string> SplitDomains;
  std::vector<std::string> SplitPresets;
  std::string SplitMode;  // "include", anything else lays out "exclude"
  bool RuBypass = false;  // send the profile's direct domains around the tunnel
  int MetricsPort = 0;    // metrics listener (below 1: ProxyPort + 2)
  // Read only by BuildXrayConfigWithPadding: random padding for XHTTP transports.
  bool Padding = false;
  std::string ObservatoryURL;  // answers 204; pinged by the balancer's observatory

  bool operator==(const XrayBuildOptions&) const = default;
};

// Builds the configuration text (two-space indented JSON).
//   outbounds       the profile's Xray outbound objects; "label" and keys beginning with "_"
//                   are for the client and never reach the core; entries that are not
//                   objects are skipped
//   directDomains   the profile's own direct list, used only with RuBypass and in the
//                   exclude layout
// `options.Padding` is not looked at. Fails only with "no outbounds for xray core" when no
// outbound object is given.
Result<std::string> BuildXrayConfig(const std::vector<Json>& outbounds,
                                    const std::vector<std::string>& directDomains,
                                    const XrayBuildOptions& options);

// As BuildXrayConfig; with `options.Padding` on, every outbound whose transport is XHTTP
// first gets "xPaddingBytes" "200-1200" in its "xhttpSettings" unless the service already
// set a value there (of any type). Works on copies; the caller's objects stay untouched.
Result<std::string> BuildXrayConfigWithPadding(const std::vector<Json>& outbounds,
                                               const std::vector<std::string>& directDomains,
                                               const XrayBuildOptions& options);

}  // namespace quillnet
