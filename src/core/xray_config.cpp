#include "core/xray_config.h"

#include <array>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/json_clone.h"
#include "core/presets.h"
#include "core/region_markers.h"

namespace quillnet {
namespace {

// Address ranges that never go through the tunnel, in the order the rule lists them.
constexpr std::array<std::string_view, 9> kPrivateNetworks = {
    "10.0.0.0/8",    "172.16.0.0/12", "192.168.0.0/16", "127.0.0.0/8", "169.254.0.0/16",
    "100.64.0.0/10", "::1/128",       "fc00::/7",       "fe80::/10",
};

constexpr std::string_view kLocalHost = "127.0.0.1";

// The outbound's "tag" when it is a text; anything else counts as no tag.
std::string_view tagOf(const Json& outbound) {
  auto it = outbound.find("tag");
  if (it == outbound.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

bool isAutoSelection(std::string_view selected) {
  return selected.empty() || selected == kAutoSelectionRu || selected == kAutoSelectionEn;
}

// The outbound that carries traffic when the user has not chosen one (or the core does not
// choose): the selected server when a tag matches it, else the first server outside Russia,
// else whatever comes first. `tags` are the servers' tags in their order.
std::string chooseMainTag(const std::vector<std::string_view>& tags, std::string_view selected) {
  // An empty selection must not match an outbound without a tag: that would make an
  // unnamed outbound the catch-all target, which the core rejects, and skip the search for a
  // server outside Russia below.
  if (!selected.empty()) {
    for (std::string_view tag : tags) {
      if (tag == selected) return std::string(selected);
    }
  }
  for (std::string_view tag : tags) {
    if (!tag.empty() && !hasRussiaMarker(tag)) return std::string(tag);
  }
  return std::string(tags.front());
}

// The display label and the client's own "_" keys, which the core does not get (nested keys
// are the core's business and stay).
bool clientKey(std::string_view key) {
  return key == "label" || (!key.empty() && key.front() == '_');
}

// The outbound as the core sees it: without the client's keys. The copy goes through
// cloneMap so that a whole number the service wrote as "443.0" reaches the core as 443,
// which its integer fields require.
Json coreCopy(const Json& outbound) {
  std::optional<Json> cloned = cloneMap(outbound);
  Json out = cloned ? std::move(*cloned) : outbound;
  for (auto it = out.begin(); it != out.end();) {
    if (clientKey(it.key())) {
      it = out.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

// A server outbound of the profile, and the "streamSettings" it gets instead of its own
// (padding added); null: its own.
struct Server {
  const Json* outbound = nullptr;
  bool padded = false;  // its "streamSettings" get the XHTTP padding (paddedStream)
};

std::optional<Json> paddedStream(const Json& outbound);

// Writes one member of an object being written `level` deep: the separator, the key and
// what `value` writes.
template <typename WriteValue>
void appendMember(std::string& out, bool& first, std::string_view key, int level,
                  WriteValue value) {
  out += first ? "{\n" : ",\n";
  first = false;
  out.append(static_cast<size_t>(2 * (level + 1)), ' ');
  appendQuoted(out, key);
  out += ": ";
  value();
}

// Closes an object written with appendMember (none written: "{}").
void closeObject(std::string& out, bool first, int level) {
  if (first) {
    out += "{}";
    return;
  }
  out += '\n';
  out.append(static_cast<size_t>(2 * level), ' ');
  out += '}';
}

// Writes the object `members` (or an empty one) with `key` set to the text `text`, in
// ascending key order as the encoder writes it.
void appendWithString(std::string& out, const Json* members, std::string_view key,
                      std::string_view text, int level) {
  bool first = true;
  bool added = false;
  auto add = [&] {
    appendMember(out, first, key, level, [&] { appendQuoted(out, text); });
    added = true;
  };
  if (members) {
    for (auto it = members->begin(); it != members->end(); ++it) {
      if (!added && it.key() > key) add();
      if (it.key() == key) continue;  // not reached: padding is added only where it is absent
      appendMember(out, first, it.key(), level,
                   [&] { appendIndented(out, it.value(), level + 1); });
    }
  }
  if (!added) add();
  closeObject(out, first, level);
}

// Writes what paddedStream gives for `stream`, without copying it: with a thousand XHTTP
// servers, copying every stream only to add one member costs more than writing them.
void appendPaddedStream(std::string& out, const Json& stream, int level) {
  constexpr std::string_view kSettings = "xhttpSettings";
  bool first = true;
  bool written = false;
  auto settings = [&](const Json* present) {
    appendMember(out, first, kSettings, level, [&] {
      appendWithString(out, present && present->is_object() ? present : nullptr, "xPaddingBytes",
                       kXrayDefaultPadding, level + 1);
    });
    written = true;
  };
  for (auto it = stream.begin(); it != stream.end(); ++it) {
    if (!written && it.key() > kSettings) settings(nullptr);
    if (it.key() == kSettings) {
      settings(&it.value());
      continue;
    }
    appendMember(out, first, it.key(), level, [&] { appendIndented(out, it.value(), level + 1); });
  }
  if (!written) settings(nullptr);
  closeObject(out, first, level);
}

// Writes coreCopy of the server as it stands `level` deep in the indented configuration.
// The usual outbound (`plain`: cloneIsUnchanged), which the copy would only leave its client
// keys out of, is written straight from the profile: with a thousand servers, copying them
// all and freeing the copies costs several times the writing.
void appendCoreCopy(std::string& out, const Server& server, bool plain, int level) {
  const Json& outbound = *server.outbound;
  if (!plain) {
    if (!server.padded) {
      appendIndented(out, coreCopy(outbound), level);
      return;
    }
    Json padded = outbound;
    padded["streamSettings"] = *paddedStream(outbound);
    appendIndented(out, coreCopy(padded), level);
    return;
  }
  // As the encoder writes an object, members in ascending key order.
  bool first = true;
  for (auto it = outbound.begin(); it != outbound.end(); ++it) {
    if (clientKey(it.key())) continue;
    appendMember(out, first, it.key(), level, [&] {
      if (server.padded && it.key() == "streamSettings") {
        appendPaddedStream(out, it.value(), level + 1);
      } else {
        appendIndented(out, it.value(), level + 1);
      }
    });
  }
  closeObject(out, first, level);
}

// Xray's own matcher syntax: an entry with ":" already names its matcher ("full:",
// "regexp:", "geosite:"...); everything else is a domain suffix.
std::string xrayDomainEntry(std::string_view entry) {
  if (entry.find(':') != std::string_view::npos) return std::string(entry);
  if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
  std::string out = "domain:";
  out += entry;
  return out;
}

Json privateNetworksList() {
  Json list = Json::array();
  for (std::string_view net : kPrivateNetworks) list.push_back(net);
  return list;
}

Json directRule(const char* matchKey, Json match) {
  return Json{{"type", "field"}, {matchKey, std::move(match)}, {"outboundTag", kXrayDirectTag}};
}

// Points a rule at the balancer in automatic mode, else at the main outbound.
void setCatchAllTarget(Json& rule, bool automatic, const std::string& mainTag) {
  if (automatic) {
    rule["balancerTag"] = kXrayBalancerTag;
  } else {
    rule["outboundTag"] = mainTag;
  }
}

Json buildInbounds(int proxyPort) {
  Json socks = {
      {"tag", kXraySocksInTag},
      {"listen", kLocalHost},
      {"port", proxyPort + 1},
      {"protocol", "socks"},
      {"settings", {{"udp", true}, {"auth", "noauth"}}},
      {"sniffing",
       {{"enabled", true},
        {"destOverride", Json::array({"http", "tls", "quic"})},
        {"routeOnly", false}}},
  };
  Json http = {
      {"tag", kXrayHttpInTag},
      {"listen", kLocalHost},
      {"port", proxyPort},
      {"protocol", "http"},
      {"sniffing",
       {{"enabled", true}, {"destOverride", Json::array({"http", "tls"})}, {"routeOnly", false}}},
  };
  return Json::array({std::move(socks), std::move(http)});
}

// With padding on: XHTTP transports get random padding unless the service chose one. The
// value the service set, whatever its type, is its decision and stays. Whether `outbound`
// gets it:
bool needsPadding(const Json& outbound) {
  if (!outbound.is_object()) return false;
  auto stream = outbound.find("streamSettings");
  if (stream == outbound.end() || !stream->is_object()) return false;
  auto network = stream->find("network");
  if (network == stream->end() || !network->is_string() ||
      network->get_ref<const std::string&>() != "xhttp") {
    return false;
  }
  auto present = stream->find("xhttpSettings");
  return present == stream->end() || !present->is_object() || !present->contains("xPaddingBytes");
}

// The outbound's "streamSettings" with the padding added; none when the outbound stays as
// it is.
std::optional<Json> paddedStream(const Json& outbound) {
  if (!needsPadding(outbound)) return std::nullopt;
  Json copy = outbound.at("streamSettings");
  Json& settings = copy["xhttpSettings"];
  if (!settings.is_object()) settings = Json::object();
  settings["xPaddingBytes"] = kXrayDefaultPadding;
  return copy;
}

// The server outbounds as the core gets them, the main one first (it is also the core's
// default for traffic that no rule names), then the direct and block outbounds, written as
// the list stands at the first level of the configuration.
void appendOutbounds(std::string& out, const std::vector<Server>& servers,
                     const std::vector<bool>& plain, const std::vector<std::string_view>& tags,
                     const std::string& mainTag) {
  out += '[';
  auto item = [&out](bool first) { out += first ? "\n    " : ",\n    "; };
  bool first = true;
  for (size_t i = 0; i < servers.size(); ++i) {
    if (tags[i] != mainTag) continue;
    item(first);
    first = false;
    appendCoreCopy(out, servers[i], plain[i], 2);
  }
  for (size_t i = 0; i < servers.size(); ++i) {
    if (tags[i] == mainTag) continue;
    item(first);
    first = false;
    appendCoreCopy(out, servers[i], plain[i], 2);
  }
  item(first);
  appendIndented(out, Json{{"protocol", "freedom"}, {"tag", kXrayDirectTag}}, 2);
  item(false);
  appendIndented(out, Json{{"protocol", "blackhole"}, {"tag", kXrayBlockTag}}, 2);
  out += "\n  ]";
}

// The tags of the servers' copies for the core, main one first: a plain server's copy keeps
// the tag as it is, another one's copy may have it changed (invalid UTF-8 replaced).
std::vector<std::string> orderedTags(const std::vector<Server>& servers,
                                     const std::vector<bool>& plain,
                                     const std::vector<std::string_view>& tags,
                                     const std::string& mainTag) {
  std::vector<std::string> out;
  out.reserve(tags.size());
  auto take = [&](size_t i) {
    std::string tag(plain[i] ? tags[i] : tagOf(coreCopy(*servers[i].outbound)));
    if (!tag.empty()) out.push_back(std::move(tag));
  };
  for (size_t i = 0; i < servers.size(); ++i) {
    if (tags[i] == mainTag) take(i);
  }
  for (size_t i = 0; i < servers.size(); ++i) {
    if (tags[i] != mainTag) take(i);
  }
  return out;
}

// The balancer avoids Russian servers when there is a real choice without them.
std::vector<std::string> balancerCandidates(const std::vector<std::string>& tags) {
  std::vector<std::string> candidates;
  for (const std::string& tag : tags) {
    if (!hasRussiaMarker(tag)) candidates.push_back(tag);
  }
  if (candidates.size() < 2) candidates = tags;
  return candidates;
}

// Private networks always go direct; then either only the chosen domains use the tunnel
// ("include"), or the bypassed domains go direct and everything else uses it.
Json routingRules(const std::vector<std::string>& directDomains, const XrayBuildOptions& options,
                  bool automatic, const std::string& mainTag) {
  Json domains = Json::array();
  for (const std::string& d : ExpandPresetDomains(options.SplitPresets, options.SplitDomains)) {
    domains.push_back(xrayDomainEntry(d));
  }

  Json rules = Json::array();
  rules.push_back(directRule("ip", privateNetworksList()));
  if (options.SplitMode == "include" && !domains.empty()) {
    Json chosen = {{"type", "field"}, {"domain", std::move(domains)}};
    setCatchAllTarget(chosen, automatic, mainTag);
    rules.push_back(std::move(chosen));
    rules.push_back(directRule("network", "tcp,udp"));
  } else {
    if (options.RuBypass && !directDomains.empty()) {
      rules.push_back(directRule("domain", directDomains));
    }
    if (!domains.empty()) rules.push_back(directRule("domain", std::move(domains)));
    Json rest = {{"type", "field"}, {"network", "tcp,udp"}};
    setCatchAllTarget(rest, automatic, mainTag);
    rules.push_back(std::move(rest));
  }
  return rules;
}

// The configuration for `servers` (objects only, at least one). The document is put
// together as text: the server list, most of it, is written straight from the profile.
std::string buildXray(const std::vector<Server>& servers,
                      const std::vector<std::string>& directDomains,
                      const XrayBuildOptions& options) {
  std::vector<std::string_view> tags;
  std::vector<bool> plain;
  tags.reserve(servers.size());
  plain.reserve(servers.size());
  // Padding leaves the tag as it is, and the outbound plain when it was.
  for (const Server& s : servers) {
    tags.push_back(tagOf(*s.outbound));
    plain.push_back(cloneIsUnchanged(*s.outbound));
  }
  const std::string mainTag = chooseMainTag(tags, options.SelectedServer);
  const std::vector<std::string> candidates =
      balancerCandidates(orderedTags(servers, plain, tags, mainTag));
  const bool automatic = candidates.size() >= 2 && isAutoSelection(options.SelectedServer);

  const int proxyPort = options.ProxyPort < 1 ? kProxyPort : options.ProxyPort;
  const int metricsPort = options.MetricsPort < 1 ? proxyPort + 2 : options.MetricsPort;

  Json routing = {{"domainStrategy", "AsIs"},
                  {"rules", routingRules(directDomains, options, automatic, mainTag)}};
  if (automatic) {
    routing["balancers"] = Json::array({{
        {"tag", kXrayBalancerTag},
        {"selector", candidates},
        {"strategy", {{"type", "leastPing"}}},
    }});
  }

  Json config = {
      {"log", {{"loglevel", "warning"}}},
      {"inbounds", buildInbounds(proxyPort)},
      {"outbounds", nullptr},  // written in place below
      {"routing", std::move(routing)},
      {"stats", Json::object()},
      {"metrics",
       {{"tag", kXrayMetricsTag},
        {"listen", std::string(kLocalHost) + ":" + std::to_string(metricsPort)}}},
      {"policy", {{"system", {{"statsOutboundUplink", true}, {"statsOutboundDownlink", true}}}}},
  };
  if (automatic) {
    config["burstObservatory"] = {
        {"subjectSelector", candidates},
        {"pingConfig",
         {{"destination", options.ObservatoryURL},
          {"interval", "30s"},
          {"sampling", 2},
          {"timeout", "4s"}}},
    };
  }
  // As the encoder writes an object: members in ascending key order, the configuration's
  // own members one level deep.
  std::string out;
  out.reserve(servers.size() * 1024 + 4096);
  out += '{';
  bool first = true;
  for (auto it = config.begin(); it != config.end(); ++it) {
    out += first ? "\n  " : ",\n  ";
    first = false;
    appendQuoted(out, it.key());
    out += ": ";
    if (it.key() == "outbounds") {
      appendOutbounds(out, servers, plain, tags, mainTag);
    } else {
      appendIndented(out, it.value(), 1);
    }
  }
  out += "\n}";
  return out;
}

// Only objects can be outbounds; anything else in the list is noise from the service.
std::vector<Server> serverObjects(const std::vector<Json>& outbounds) {
  std::vector<Server> servers;
  servers.reserve(outbounds.size());
  for (const Json& ob : outbounds) {
    if (ob.is_object()) servers.push_back({&ob, false});
  }
  return servers;
}

}  // namespace

Result<std::string> BuildXrayConfig(const std::vector<Json>& outbounds,
                                    const std::vector<std::string>& directDomains,
                                    const XrayBuildOptions& options) {
  try {
    const std::vector<Server> servers = serverObjects(outbounds);
    if (servers.empty()) return fail("no outbounds for xray core");
    return buildXray(servers, directDomains, options);
  } catch (const std::exception& e) {
    // Only allocation can fail above; keep the no-throw promise all the same.
    return fail(std::string("build xray config: ") + e.what());
  }
}

Result<std::string> BuildXrayConfigWithPadding(const std::vector<Json>& outbounds,
                                               const std::vector<std::string>& directDomains,
                                               const XrayBuildOptions& options) {
  if (!options.Padding) return BuildXrayConfig(outbounds, directDomains, options);
  try {
    std::vector<Server> servers = serverObjects(outbounds);
    if (servers.empty()) return fail("no outbounds for xray core");
    for (Server& s : servers) s.padded = needsPadding(*s.outbound);
    return buildXray(servers, directDomains, options);
  } catch (const std::exception& e) {
    return fail(std::string("build xray config: ") + e.what());
  }
}

}  // namespace quillnet
