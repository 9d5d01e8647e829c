/*
 * Builds the server list a user picks from out of a parsed profile, and renders it for the page. A
 * tag lookup built once by outboundsByTag lets each step find outbounds by tag: chooseServerTags
 * decides which tags count as servers, extractServerNodes resolves each one (following a detour
 * for chained outbounds), and singboxLabel names its protocol. Xray outbounds take a separate path
 * through xrayNodes, and serverList picks between the two. Lookups and string views point into the
 * caller's JSON, which must outlive them.
 */
#include "core/server_catalogue.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/local_ports.h"
#include "core/singbox_config.h"
#include "core/singbox_lists.h"
#include "util/core_names.h"

namespace quillnet {
namespace {

// The value of `key` when `obj` is an object holding it; null otherwise.
const Json* member(const Json& obj, std::string_view key) {
  // Guarding here lets every caller pass any JSON value, including null, arrays or scalars,
  // without checking its kind first.
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The text at `key`; empty when absent or not a text.
std::string_view textAt(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v || !v->is_string()) return {};
  // The view points into the JSON text value, so it is valid only while `obj` lives and stays
  // unchanged.
  return v->get_ref<const std::string&>();
}

const Json* objectAt(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v && v->is_object() ? v : nullptr;
}

int64_t intAt(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  // A missing key gives 0; a present one goes through toInt, so both "443" and 443.7 yield 443.
  return v ? toInt(*v) : 0;
}

const Json* findTag(const OutboundLookup& lookup, std::string_view tag) {
  // An absent "detour" reads as empty and lands here, giving null without a map search.
  if (tag.empty()) return nullptr;
  auto it = lookup.find(std::string(tag));
  return it == lookup.end() ? nullptr : it->second;
}

std::string vlessLabel(const Json& outbound) {
  // Transport is checked first, so a WebSocket outbound that also enables Reality is labelled
  // "VLESS WebSocket".
  if (const Json* transport = objectAt(outbound, "transport")) {
    std::string_view kind = textAt(*transport, "type");
    if (kind == "ws") return "VLESS WebSocket";
    if (kind == "grpc") return "VLESS gRPC";
  }
  if (const Json* tls = objectAt(outbound, "tls")) {
    if (const Json* reality = objectAt(*tls, "reality")) {
      const Json* enabled = member(*reality, "enabled");
      // Reality counts only when "enabled" is a JSON true; a missing key or the text "true" falls
      // through to plain "VLESS".
      if (enabled && enabled->is_boolean() && enabled->get<bool>()) return "VLESS Reality";
    }
  }
  return "VLESS";
}

// The tags to list: the members of the selector the service fills with its servers, or,
// when it names none, every outbound that is a server.
std::vector<std::string_view> chooseServerTags(const Json& config, const OutboundLookup& lookup) {
  std::vector<std::string_view> tags;
  // The selector tag must also carry type "selector"; an outbound of any other type under that tag
  // is ignored.
  const Json* selector = findTag(lookup, kSelectorTag);
  if (selector && textAt(*selector, "type") == "selector") {
    if (const Json* members = member(*selector, "outbounds"); members && members->is_array()) {
      for (const Json& m : *members) {
        // Non-text members are skipped; members naming tags absent from the configuration are kept
        // here and dropped later by extractServerNodes.
        if (m.is_string()) tags.emplace_back(m.get_ref<const std::string&>());
      }
    }
  }
  // A selector with no usable members falls back to the scan, the same as having no selector at
  // all.
  if (!tags.empty()) return tags;
  const Json* outbounds = member(config, "outbounds");
  if (!outbounds || !outbounds->is_array()) return tags;
  for (const Json& ob : *outbounds) {
    std::string_view tag = textAt(ob, "tag");
    // Untagged outbounds are skipped because the user's stored choice is the tag.
    if (tag.empty() || isNonServerType(textAt(ob, "type"))) continue;
    tags.push_back(tag);
  }
  return tags;
}

// Each overload writes its key only for a non-default value, which is what leaves the optional
// keys out of the JSON forms.
void putIfSet(OrderedJson& out, const char* key, const std::string& v) {
  if (!v.empty()) out[key] = v;
}
void putIfSet(OrderedJson& out, const char* key, int64_t v) {
  if (v != 0) out[key] = v;
}
void putIfSet(OrderedJson& out, const char* key, bool v) {
  if (v) out[key] = true;
}

}  // namespace

NodeInfo toNodeInfo(const ServerNode& node) {
  return NodeInfo{node.Tag, node.Type, node.Host, node.Port, node.Label, node.IsAuto};
}

OrderedJson toJson(const ServerNode& node) {
  OrderedJson out = OrderedJson::object();
  out["tag"] = node.Tag;
  out["type"] = node.Type;
  putIfSet(out, "label", node.Label);
  putIfSet(out, "host", node.Host);
  putIfSet(out, "port", node.Port);
  putIfSet(out, "is_auto", node.IsAuto);
  return out;
}

// Key order and the name of the automatic flag differ from the ServerNode form: "label" comes last
// and the flag is "auto", not "is_auto".
OrderedJson toJson(const NodeInfo& node) {
  OrderedJson out = OrderedJson::object();
  out["tag"] = node.Tag;
  out["type"] = node.Type;
  putIfSet(out, "host", node.Host);
  putIfSet(out, "port", node.Port);
  putIfSet(out, "label", node.Label);
  putIfSet(out, "auto", node.Auto);
  return out;
}

OrderedJson toJson(const std::optional<std::vector<ServerNode>>& nodes) {
  if (!nodes) return nullptr;
  OrderedJson out = OrderedJson::array();
  for (const ServerNode& n : *nodes) out.push_back(toJson(n));
  return out;
}

OutboundLookup outboundsByTag(const Json& config) {
  OutboundLookup lookup;
  const Json* outbounds = member(config, "outbounds");
  if (!outbounds || !outbounds->is_array()) return lookup;
  // One slot per outbound; repeated or missing tags only leave spare room.
  lookup.reserve(outbounds->size());
  for (const Json& ob : *outbounds) {
    std::string_view tag = textAt(ob, "tag");
    // insert_or_assign, unlike insert, lets a later outbound with a repeated tag replace the
    // earlier pointer.
    if (!tag.empty()) lookup.insert_or_assign(std::string(tag), &ob);
  }
  return lookup;
}

std::string singboxLabel(const Json& outbound, const OutboundLookup& lookup) {
  std::string_view type = textAt(outbound, "type");
  if (type == "tuic") return "TUIC";
  if (type == "vless") return vlessLabel(outbound);
  if (type == "anytls") return "AnyTLS";
  if (type == "trojan") return "Trojan";
  if (type == "urltest") return "Лучший сервер";
  if (type == "hysteria2") return "Hysteria2";
  if (type == "wireguard") return "WireGuard";
  if (type == "shadowsocks") {
    // Shadowsocks wrapped in ShadowTLS: the user knows the server by the outer protocol.
    const Json* detour = findTag(lookup, textAt(outbound, "detour"));
    // The detour must exist and be of type "shadowtls"; a detour of any other type still gives
    // "Shadowsocks".
    if (detour && textAt(*detour, "type") == "shadowtls") return "ShadowTLS";
    return "Shadowsocks";
  }
  // Unlisted types pass through as they are, e.g. "vmess" is shown as "vmess"; a missing type
  // gives an empty label.
  return std::string(type);
}

std::optional<std::vector<ServerNode>> extractServerNodes(const Json& singboxConfig) {
  // A non-object configuration gives nullopt, whereas an object with no servers gives an empty
  // list.
  if (!singboxConfig.is_object()) return std::nullopt;
  const OutboundLookup lookup = outboundsByTag(singboxConfig);
  std::vector<ServerNode> nodes;
  for (std::string_view tag : chooseServerTags(singboxConfig, lookup)) {
    const Json* ob = findTag(lookup, tag);
    // Selector members that name no outbound are dropped here.
    if (!ob) continue;
    ServerNode node;
    node.Tag = std::string(tag);
    node.Type = std::string(textAt(*ob, "type"));
    node.Label = singboxLabel(*ob, lookup);
    if (node.Type == "urltest") {
      // An automatic entry keeps an empty host and port 0, so its JSON leaves both out.
      node.IsAuto = true;
    } else {
      // A chained outbound (Shadowsocks over ShadowTLS) reaches the server through its
      // detour, whose address is the one to show and to probe.
      const Json* detour = findTag(lookup, textAt(*ob, "detour"));
      // E.g. a Shadowsocks outbound with detour "st" takes server and server_port from the
      // outbound tagged "st"; an unknown detour tag falls back to the outbound's own fields.
      const Json& address = detour ? *detour : *ob;
      node.Host = std::string(textAt(address, "server"));
      node.Port = intAt(address, "server_port");
    }
    nodes.push_back(std::move(node));
  }
  return nodes;
}

std::vector<ServerNode> xrayNodes(const std::vector<Json>& xrayOutbounds) {
  std::vector<ServerNode> nodes;
  for (const Json& ob : xrayOutbounds) {
    std::string_view tag = textAt(ob, "tag");
    // Nothing but the tag is required, so an outbound without settings still appears, with an
    // empty host and port 0.
    if (tag.empty()) continue;
    ServerNode node;
    node.Tag = std::string(tag);
    node.Type = kXrayCore;
    node.Label = std::string(textAt(ob, "label"));
    if (const Json* settings = objectAt(ob, "settings")) {
      // VLESS and VMess name their server under "vnext", Trojan and Shadowsocks under
      // "servers"; the latter wins when both are present.
      for (const char* key : {"vnext", "servers"}) {
        const Json* list = member(*settings, key);
        // Only the first entry of a list is read; an empty list or a non-object first entry leaves
        // whatever an earlier key set.
        if (!list || !list->is_array() || list->empty() || !list->front().is_object()) continue;
        const Json& first = list->front();
        node.Host = std::string(textAt(first, "address"));
        node.Port = intAt(first, "port");
      }
    }
    nodes.push_back(std::move(node));
  }
  return nodes;
}

bool xrayCoreActive(std::string_view savedCore, const AppConfigResp& profile) {
  // Both conditions are needed: a saved "xray" choice without Xray outbounds falls back to the
  // sing-box list in serverList.
  return savedCore == kXrayCore && !profile.XrayOutbounds.empty();
}

std::optional<std::vector<ServerNode>> serverList(const AppConfigResp* profile,
                                                  std::string_view savedCore) {
  if (!profile) return std::nullopt;
  if (xrayCoreActive(savedCore, *profile)) return xrayNodes(profile->XrayOutbounds);
  // This can still be nullopt when the profile's sing-box configuration is not an object.
  return extractServerNodes(profile->SingboxConfig);
}

std::string serverTags(const AppConfigResp* profile) {
  if (!profile) return {};
  std::string out;
  // Sing-box tags are included even when the Xray core is active, so a change to either set alters
  // the fingerprint; e.g. sing-box tags "de" and "nl" with Xray tag "fi" give "de|nl|x:fi|".
  if (auto nodes = extractServerNodes(profile->SingboxConfig)) {
    for (const ServerNode& n : *nodes) {
      out += n.Tag;
      out += '|';
    }
  }
  for (const Json& ob : profile->XrayOutbounds) {
    // An empty text tag still counts: the fingerprint follows the outbound list itself.
    const Json* tag = member(ob, "tag");
    if (!tag || !tag->is_string()) continue;
    // The "x:" prefix keeps an Xray tag distinct from a sing-box tag of the same name.
    out += "x:";
    out += tag->get_ref<const std::string&>();
    out += '|';
  }
  return out;
}

int64_t toInt(const Json& value) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (value.is_number_unsigned()) {
    uint64_t u = value.get<uint64_t>();
    // Unsigned values above the int64 maximum clamp to it instead of wrapping to a negative
    // number.
    return u > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    // Converting a double outside the 64-bit range is undefined, so clamp first.
    double d = std::trunc(value.get<double>());
    // NaN compares false against both bounds, so it has to be caught before them.
    if (std::isnan(d)) return 0;
    // The literal rounds to 2^63 as a double, so >= catches every value that would not fit.
    if (d >= 9223372036854775807.0) return kMax;
    if (d <= -9223372036854775808.0) return kMin;
    return static_cast<int64_t>(d);
  }
  if (value.is_string()) {
    std::string_view s = value.get_ref<const std::string&>();
    // from_chars takes "-" but not "+"; a sign must be followed by digits.
    if (!s.empty() && s.front() == '+') {
      s.remove_prefix(1);
      // So "+-5" gives 0 rather than -5, while "+42" gives 42.
      if (!s.empty() && s.front() == '-') return 0;
    }
    int64_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n, 10);
    // Partial parses such as "12a", empty or sign-only text, and out-of-range values all give 0,
    // not a clamped value.
    if (ec != std::errc() || end != s.data() + s.size()) return 0;
    return n;
  }
  return 0;
}

}  // namespace quillnet
