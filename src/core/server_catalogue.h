#pragma once
// The servers of a subscription as the user chooses among them: taken from the sing-box
// configuration the service sends or, when the Xray core is in use, from the profile's Xray
// outbounds. Also the fingerprint of a profile's server set, which tells a profile refresh
// whether the servers changed.
//
// Pure: the profile is only read and every call builds fresh lists; any thread may call
// these (the caller keeps the profile alive and unchanged meanwhile).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/app_config.h"
#include "util/json.h"

namespace quillnet {

// One entry of the server list on the page.
struct ServerNode {
  std::string Tag;      // "tag": the outbound tag; what the user's choice stores
  std::string Type;     // "type": the sing-box outbound type, or "xray"
  std::string Label;    // "label", omitted when empty: protocol label or the service's label
  std::string Host;     // "host", omitted when empty
  int64_t Port = 0;     // "port", omitted when zero
  bool IsAuto = false;  // "is_auto", omitted when off: the core chooses (a "urltest")

  bool operator==(const ServerNode&) const = default;
};

// The same server as the fallback choice of auto-heal sees it.
struct NodeInfo {
  std::string Tag;    // "tag"
  std::string Type;   // "type"
  std::string Host;   // "host", omitted when empty
  int64_t Port = 0;   // "port", omitted when zero
  std::string Label;  // "label", omitted when empty
  bool Auto = false;  // "auto", omitted when off

  bool operator==(const NodeInfo&) const = default;
};

NodeInfo toNodeInfo(const ServerNode& node);

// Declared key order, empty optional keys left out.
OrderedJson toJson(const ServerNode& node);
OrderedJson toJson(const NodeInfo& node);
// The snapshot's form of a server list: null when there is no list, [] when it is empty.
OrderedJson toJson(const std::optional<std::vector<ServerNode>>& nodes);

// Outbounds of a sing-box configuration by their non-empty text tag; of two outbounds with
// the same tag the later wins. Pointers into `config`, valid while it lives.
using OutboundLookup = std::unordered_map<std::string, const Json*>;
OutboundLookup outboundsByTag(const Json& config);

// The readable protocol of a sing-box outbound ("VLESS Reality", "Лучший сервер", ...);
// empty when the outbound has no text "type".
std::string singboxLabel(const Json& outbound, const OutboundLookup& lookup);

// The servers of a sing-box configuration: the members of the "Quillnet" selector or, when
// it names none, every outbound that is not a selector, URL test, direct, block or DNS
// outbound. A null or non-object configuration counts as absent and gives no list at all.
std::optional<std::vector<ServerNode>> extractServerNodes(const Json& singboxConfig);

// The servers of the profile's Xray outbounds: every object with a non-empty text tag.
std::vector<ServerNode> xrayNodes(const std::vector<Json>& xrayOutbounds);

// Whether the Xray core runs for this saved core choice and profile: the choice is exactly
// "xray" and the profile has at least one Xray outbound.
bool xrayCoreActive(std::string_view savedCore, const AppConfigResp& profile);

// The list for the active core of `profile`; no list without a profile.
std::optional<std::vector<ServerNode>> serverList(const AppConfigResp* profile,
                                                  std::string_view savedCore);

// The fingerprint of a profile's servers: each sing-box server tag followed by "|", then
// "x:" with each text Xray tag and "|". Empty without a profile. Order matters.
std::string serverTags(const AppConfigResp* profile);

// Any JSON value as an integer: integers as they are, floating-point values truncated
// toward zero (clamped to the 64-bit range), decimal texts with an optional sign parsed (0
// when not a number or out of range), anything else 0.
int64_t toInt(const Json& value);

}  // namespace quillnet
