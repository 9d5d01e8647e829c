/*
 * Builds the configuration the core runs from a deep copy of the profile's sing-box object and a
 * SingboxBuildOptions value. BuildSingboxConfig applies the chosen server, replaces log and
 * inbounds, and surveys the outbounds to set a stealth default and add a direct outbound. It then
 * picks a DNS block and lays out the route rules before adding the local controller and encoding
 * the result. The outbounds, route and experimental sections are moved out of the copy, edited and
 * moved back. The outbounds must be back in place before the rules are laid out, since the include
 * target and the AI server are looked up there.
 */
#include "core/singbox_config.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "core/json_clone.h"
#include "core/lower_case.h"
#include "core/presets.h"
#include "core/region_markers.h"
#include "core/singbox_lists.h"
#include "util/strings.h"

namespace quillnet {
namespace {

constexpr std::string_view kDirect = "direct";
constexpr std::string_view kIncludeFallbackTarget = "proxy";

// The value of `key` when `obj` is an object holding a text there; a value of another type
// counts as absent.
const std::string* textAt(const Json& obj, std::string_view key) {
  // The returned pointer points into `obj` and stays valid only while that object is not changed.
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

std::string textOr(const Json& obj, std::string_view key) {
  const std::string* s = textAt(obj, key);
  return s ? *s : std::string();
}

// Copies a fixed array of views into a JSON array of strings, keeping their order.
template <size_t N>
Json listOf(const std::array<std::string_view, N>& items) {
  Json list = Json::array();
  for (std::string_view s : items) list.push_back(std::string(s));
  return list;
}

Json listOf(const std::vector<std::string>& items) {
  return Json(items);
}

// Moves the value of `key` out of `cfg` when it is a list (wantArray) or an object;
// anything else counts as absent and gives an empty one.
Json takeIf(Json& cfg, std::string_view key, bool wantArray) {
  auto it = cfg.find(key);
  const bool usable = it != cfg.end() && (wantArray ? it->is_array() : it->is_object());
  if (!usable) return wantArray ? Json::array() : Json::object();
  // The moved-from value stays in cfg; every caller later assigns the edited value back to the
  // same key, which replaces it.
  return std::move(*it);
}

bool hasOutboundTag(const Json& outbounds, std::string_view tag) {
  return std::any_of(outbounds.begin(), outbounds.end(), [&](const Json& ob) {
    const std::string* t = textAt(ob, "tag");
    return t && *t == tag;
  });
}

// The tun inbound, when on, comes first; the mixed inbound on the loopback address is always
// added, so the local proxy port exists in both modes.
Json buildInbounds(const SingboxBuildOptions& o, int64_t proxyPort) {
  Json inbounds = Json::array();
  if (o.TunMode) {
    inbounds.push_back({
        {"type", "tun"},
        {"tag", "tun-in"},
        {"interface_name", o.TunInterface.empty() ? std::string("utun-quill") : o.TunInterface},
        {"address", Json::array({"172.19.0.1/30"})},
        {"mtu", 1400},
        {"auto_route", true},
        {"strict_route", o.StrictRoute},
        {"stack", "system"},
    });
  }
  inbounds.push_back({
      {"type", "mixed"},
      {"tag", "mixed-in"},
      {"listen", "127.0.0.1"},
      {"listen_port", proxyPort},
  });
  return inbounds;
}

// What one pass over the outbounds learns.
struct OutboundSurvey {
  bool hasDirect = false;
  std::optional<size_t> selector;  // index of the last "Quillnet" selector
  std::vector<std::string> stealthCandidates;
};

// Types anytls, hysteria2 and shadowsocks qualify on their own; any other type qualifies only
// through a ws or xhttp transport, and a transport that is not an object counts as none.
bool isStealthFriendly(const Json& ob) {
  const std::string type = textOr(ob, "type");
  if (type == "anytls" || type == "hysteria2" || type == "shadowsocks") return true;
  auto transport = ob.find("transport");
  if (transport == ob.end()) return false;
  const std::string transportType = textOr(*transport, "type");
  return transportType == "ws" || transportType == "xhttp";
}

// Non-object entries are skipped. A later selector tagged kSelectorTag replaces an earlier index,
// and candidates keep outbound order and must have a non-empty tag.
OutboundSurvey surveyOutbounds(const Json& outbounds) {
  OutboundSurvey s;
  for (size_t i = 0; i < outbounds.size(); ++i) {
    const Json& ob = outbounds[i];
    if (!ob.is_object()) continue;
    const std::string tag = textOr(ob, "tag");
    if (tag == kDirect) s.hasDirect = true;
    if (tag == kSelectorTag && textOr(ob, "type") == "selector") s.selector = i;
    if (!tag.empty() && isStealthFriendly(ob)) s.stealthCandidates.push_back(tag);
  }
  return s;
}

// The core refuses a selector whose default is not among its members, so a selector that
// lists its members only accepts a candidate from that list.
std::optional<std::string> stealthChoice(const Json& selector,
                                         const std::vector<std::string>& candidates) {
  // With no candidates the selector keeps its own default.
  if (candidates.empty()) return std::nullopt;
  auto members = selector.find("outbounds");
  // A selector without a members list takes the first candidate in outbound order.
  if (members == selector.end() || !members->is_array()) return candidates.front();
  std::unordered_set<std::string_view> listed;
  for (const auto& m : *members) {
    if (m.is_string()) listed.insert(m.get_ref<const std::string&>());
  }
  // The pick follows candidate order, not member order: with candidates {a, b} and members [b, a],
  // the result is a.
  for (const auto& tag : candidates) {
    if (listed.count(tag)) return tag;
  }
  // When no candidate is a member, the selector keeps its own default.
  return std::nullopt;
}

Json dnsServer(std::string_view type, std::string_view tag, const std::string& server,
               const std::string* detour) {
  Json s = {{"type", type}, {"tag", tag}, {"server", server}};
  // A null detour leaves the key out of the server entry.
  if (detour) s["detour"] = *detour;
  return s;
}

Json ruDnsRule() {
  return {{"domain_suffix", listOf(ruDNSSuffixes)}, {"server", "dns-direct"}};
}
Json safeSearchDnsRule() {
  return {{"domain_suffix", listOf(safeSearchDomains)}, {"server", "dns-safe"}};
}

// Remote and family resolvers go through the tunnel (`detour`); the direct one does not.
Json fakeIpDnsBlock(const SingboxBuildOptions& o, const std::string& detour) {
  const Resolvers& r = o.DNSResolvers;
  Json servers = Json::array();
  servers.push_back(dnsServer("https", "dns-remote", r.remote, &detour));
  servers.push_back(dnsServer("udp", "dns-direct", r.direct, nullptr));
  servers.push_back({{"type", "fakeip"}, {"tag", "dns-fake"}, {"inet4_range", "198.18.0.0/15"}});
  // dns-safe is defined only when safe search is on, and the safe-search rule pushed below relies
  // on that.
  if (o.SafeSearch) servers.push_back(dnsServer("https", "dns-safe", r.family, &detour));
  Json rules = Json::array();
  if (o.SafeSearch) rules.push_back(safeSearchDnsRule());
  if (o.RuBypass) rules.push_back(ruDnsRule());
  // Comes after the safe-search and Russian rules, so those names get real answers from their own
  // resolvers. Every other A or AAAA query is answered by the fakeip server, and other query types
  // fall to dns-remote.
  rules.push_back({{"query_type", Json::array({"A", "AAAA"})}, {"server", "dns-fake"}});
  return {{"servers", std::move(servers)}, {"rules", std::move(rules)}, {"final", "dns-remote"}};
}

// Used when safe search is on without fake DNS: there is no fakeip server, so every query not
// matched by a rule goes to dns-remote.
Json safeSearchDnsBlock(const SingboxBuildOptions& o, const std::string& detour) {
  const Resolvers& r = o.DNSResolvers;
  Json servers = Json::array();
  servers.push_back(dnsServer("https", "dns-remote", r.remote, &detour));
  servers.push_back(dnsServer("udp", "dns-direct", r.direct, nullptr));
  servers.push_back(dnsServer("https", "dns-safe", r.family, &detour));
  Json rules = Json::array();
  rules.push_back(safeSearchDnsRule());
  if (o.RuBypass) rules.push_back(ruDnsRule());
  return {{"servers", std::move(servers)}, {"rules", std::move(rules)}, {"final", "dns-remote"}};
}

// Trims each entry and drops blank ones: {" app.exe ", "  "} gives {"app.exe"}.
std::vector<std::string> processList(const std::vector<std::string>& apps) {
  std::vector<std::string> out;
  for (const auto& app : apps) {
    std::string_view name = trimSpace(app);
    if (!name.empty()) out.emplace_back(name);
  }
  return out;
}

Json outboundRule(std::string_view key, Json values, std::string_view outbound) {
  return {{std::string(key), std::move(values)}, {"outbound", outbound}};
}

// Action-only rule with no outbound; both layouts place it before their domain rules.
Json sniffRule() {
  return {{"action", "sniff"}};
}
Json privateIpRule() {
  return {{"ip_is_private", true}, {"outbound", kDirect}};
}
Json localNamesRule() {
  return outboundRule("domain_suffix", Json::array({".local", ".lan"}), kDirect);
}

// Where include mode sends the chosen traffic: the profile's own final target, unless that
// is missing or "direct". The fallback must name an outbound that exists, or the core will
// not start: "proxy" when the profile has one, else the main selector.
std::string includeTarget(const std::string& profileFinal, const Json& outbounds) {
  // Example: final "direct" with outbounds tagged only kSelectorTag and "direct" gives
  // kSelectorTag; with a "proxy" outbound present, or with neither tag present, it gives "proxy".
  if (!profileFinal.empty() && profileFinal != kDirect) return profileFinal;
  if (!hasOutboundTag(outbounds, kIncludeFallbackTarget) &&
      hasOutboundTag(outbounds, kSelectorTag)) {
    return std::string(kSelectorTag);
  }
  return std::string(kIncludeFallbackTarget);
}

// Only the chosen programs and domains use the tunnel; everything else goes direct.
void layOutInclude(Json& route, const SingboxBuildOptions& o, const Json& outbounds,
                   const std::vector<std::string>& processes,
                   const std::vector<std::string>& domains) {
  // Reads the profile's final before it is overwritten with direct below.
  const std::string target = includeTarget(textOr(route, "final"), outbounds);
  Json rules = Json::array();
  rules.push_back(sniffRule());
  // Private addresses get explicit direct rules only with LAN bypass on; otherwise they reach
  // final, which this layout sets to direct.
  if (o.LanBypass) {
    rules.push_back(privateIpRule());
    rules.push_back(localNamesRule());
  }
  if (!processes.empty()) {
    rules.push_back(outboundRule("process_name", listOf(processes), target));
    // find_process is set only when a process rule exists.
    route["find_process"] = true;
  }
  if (!domains.empty()) rules.push_back(outboundRule("domain_suffix", listOf(domains), target));
  // In this layout the profile's own rules are replaced, not merged.
  route["rules"] = std::move(rules);
  route["final"] = kDirect;
}

// The profile's own direct-by-suffix rules are its Russian bypass; they go when the user
// turned that bypass off.
bool isProfileDirectSuffixRule(const Json& rule) {
  if (!rule.is_object()) return false;
  const std::string* outbound = textAt(rule, "outbound");
  auto suffix = rule.find("domain_suffix");
  return outbound && *outbound == kDirect && suffix != rule.end() && !suffix->is_null();
}

// Everything uses the tunnel except what is listed; the profile's rules follow ours.
void layOutExclude(Json& route, const SingboxBuildOptions& o, const Json& outbounds,
                   const std::vector<std::string>& processes,
                   const std::vector<std::string>& domains) {
  // Rules match first to last. The user's exclusions come before sniffing and the built-in rules,
  // and the profile's rules come last, so ours take precedence.
  Json rules = Json::array();
  if (!processes.empty()) {
    rules.push_back(outboundRule("process_name", listOf(processes), kDirect));
    route["find_process"] = true;
  }
  if (!domains.empty()) rules.push_back(outboundRule("domain_suffix", listOf(domains), kDirect));
  rules.push_back(sniffRule());
  // Private addresses always go direct here, unlike include mode, where LAN bypass decides.
  rules.push_back(privateIpRule());
  if (o.LanBypass) rules.push_back(localNamesRule());
  if (o.RuBypass) rules.push_back(outboundRule("domain_suffix", listOf(ruBypassDomains), kDirect));
  if (o.SmartMultiRegion) {
    // When no outbound matches, no AI rule is added and those domains follow the later rules and
    // final.
    std::string aiTag = findCleanAiOutboundTag(outbounds);
    if (!aiTag.empty()) rules.push_back(outboundRule("domain_suffix", listOf(aiDomains), aiTag));
  }
  if (o.BlockGambling) {
    // A reject action instead of an outbound: these domains are refused rather than routed.
    rules.push_back({{"domain_suffix", listOf(gamblingDomains)}, {"action", "reject"}});
  }
  if (auto own = route.find("rules"); own != route.end() && own->is_array()) {
    for (auto& rule : *own) {
      // With the Russian bypass off, the profile's direct suffix rules are dropped, so those
      // domains follow the remaining rules instead.
      if (!o.RuBypass && isProfileDirectSuffixRule(rule)) continue;
      // Moves each kept rule out of the profile's list, which is replaced right after.
      rules.push_back(std::move(rule));
    }
  }
  // The route's final is left as the profile set it.
  route["rules"] = std::move(rules);
}

void layOutRules(Json& route, const SingboxBuildOptions& o, const Json& outbounds) {
  const std::vector<std::string> processes = processList(o.ExcludedApps);
  const std::vector<std::string> domains = ExpandPresetDomains(o.SplitPresets, o.SplitDomains);
  // Include mode with no processes and no domains falls back to the exclude layout, since it would
  // send nothing through the tunnel.
  if (o.SplitMode == "include" && (!processes.empty() || !domains.empty())) {
    layOutInclude(route, o, outbounds, processes, domains);
  } else {
    layOutExclude(route, o, outbounds, processes, domains);
  }
}

}  // namespace

SingboxBuildOptions singboxOptionsTemplate() {
  SingboxBuildOptions o;
  o.ProxyPort = kProxyPort;
  o.ClashAPIPort = kCoreControlPort;
  return o;
}

Result<std::string> BuildSingboxConfig(const Json& profile, const SingboxBuildOptions& o) {
  if (!profile.is_object()) return fail("empty singbox_config");
  std::optional<Json> copy = cloneMap(profile);
  if (!copy) return fail("failed to clone singbox_config");
  Json& cfg = *copy;

  // Runs before the survey, so a selected server has already set the selector default and the
  // stealth choice below is skipped.
  ApplySelectedServer(cfg, o.SelectedServer);
  // Replaces any log section from the profile.
  cfg["log"] = {{"level", "warn"}, {"timestamp", true}};

  const int64_t proxyPort = o.ProxyPort < 1 ? kProxyPort : o.ProxyPort;
  // Example: ProxyPort 30000 with ClashAPIPort 0 puts the controller on 30002; ProxyPort 0 uses
  // kProxyPort and kProxyPort + 2.
  const int64_t apiPort = o.ClashAPIPort < 1 ? proxyPort + 2 : o.ClashAPIPort;
  cfg["inbounds"] = buildInbounds(o, proxyPort);

  Json outbounds = takeIf(cfg, "outbounds", /*wantArray=*/true);
  const OutboundSurvey survey = surveyOutbounds(outbounds);
  // Stealth picks a default only when the user chose no server and the profile has a selector
  // tagged kSelectorTag.
  if (o.PreferStealth && o.SelectedServer.empty() && survey.selector) {
    Json& selector = outbounds[*survey.selector];
    if (auto tag = stealthChoice(selector, survey.stealthCandidates)) selector["default"] = *tag;
  }
  // Added after the survey, so an existing direct tag is never duplicated; the route rules laid
  // out below name an outbound tagged direct.
  if (!survey.hasDirect) outbounds.push_back({{"type", kDirect}, {"tag", kDirect}});
  cfg["outbounds"] = std::move(outbounds);

  // A missing or non-object route starts as an empty object.
  Json route = takeIf(cfg, "route", /*wantArray=*/false);
  if (o.TunMode) route["auto_detect_interface"] = true;
  route["default_domain_resolver"] = "dns-direct";

  // The remote and family resolvers leave through the profile's final target, or through
  // kSelectorTag when that is empty or direct, so their queries use the tunnel.
  std::string detour = textOr(route, "final");
  if (detour.empty() || detour == kDirect) detour = std::string(kSelectorTag);
  if (o.FakeDNS) {
    cfg["dns"] = fakeIpDnsBlock(o, detour);
  } else if (o.SafeSearch) {
    cfg["dns"] = safeSearchDnsBlock(o, detour);
  } else {
    // Without either DNS block this build defines no dns-direct server, so the resolver reference
    // set above is removed; any dns section from the profile is kept.
    route.erase("default_domain_resolver");
  }

  // Reads the outbounds already moved back into cfg, including the added direct one.
  layOutRules(route, o, cfg["outbounds"]);
  cfg["route"] = std::move(route);

  // Other experimental keys from the profile are kept; only clash_api is replaced.
  Json experimental = takeIf(cfg, "experimental", /*wantArray=*/false);
  experimental["clash_api"] = {{"external_controller", "127.0.0.1:" + std::to_string(apiPort)}};
  cfg["experimental"] = std::move(experimental);

  return encodeIndented(cfg);
}

// Only the first selector outbound gets the default, and only when some outbound carries exactly
// `tag`; any later selectors are left as they are.
void ApplySelectedServer(Json& config, std::string_view tag) {
  if (tag.empty() || !config.is_object()) return;
  auto outbounds = config.find("outbounds");
  if (outbounds == config.end() || !outbounds->is_array()) return;
  if (!hasOutboundTag(*outbounds, tag)) return;
  for (auto& ob : *outbounds) {
    const std::string* type = textAt(ob, "type");
    if (type && *type == "selector") {
      ob["default"] = tag;
      return;
    }
  }
}

// The outer loop runs over keywords, so country preference wins over outbound order: tags "Germany
// 1" then "Netherlands 2" give "Netherlands 2".
std::string findCleanAiOutboundTag(const Json& outbounds) {
  if (!outbounds.is_array()) return {};
  struct Server {
    const std::string* tag;
    std::string lowered;
  };
  // Lower-case each eligible tag once; the keyword loop below then only searches.
  std::vector<Server> servers;
  for (const auto& ob : outbounds) {
    const std::string* tag = textAt(ob, "tag");
    // Untagged entries, non-server types such as selector or direct, and tags with a Russian
    // marker are never candidates.
    if (!tag || tag->empty() || isNonServerType(textOr(ob, "type"))) continue;
    if (hasRussiaMarker(*tag)) continue;
    servers.push_back({tag, toLowerUnicode(*tag)});
  }
  for (std::string_view keyword : cleanAiCountryKeywords) {
    for (const auto& s : servers) {
      if (s.lowered.find(keyword) != std::string::npos) return *s.tag;
    }
  }
  return {};
}

}  // namespace quillnet
