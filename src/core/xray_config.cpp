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
// else whatever comes first.
std::string chooseMainTag(const std::vector<const Json*>& outbounds, std::string_view selected) {
  // An empty selection must not match an outbound without a tag: that would make an
  // unnamed outbound the catch-all target, which the core rejects, and skip the search for a
  // server outside Russia below.
  if (!selected.empty()) {
    for (const Json* ob : outbounds) {
      if (tagOf(*ob) == selected) return std::string(selected);
    }
  }
  for (const Json* ob : outbounds) {
    std::string_view tag = tagOf(*ob);
    if (!tag.empty() && !hasRussiaMarker(tag)) return std::string(tag);
  }
  return std::string(tagOf(*outbounds.front()));
}

// The outbound as the core sees it: without the display label and the client's own "_"
// keys (nested keys are the core's business and stay). The copy goes through cloneMap so
// that a whole number the service wrote as "443.0" reaches the core as 443, which its
// integer fields require.
Json coreCopy(const Json& outbound) {
  std::optional<Json> cloned = cloneMap(outbound);
  Json out = cloned ? std::move(*cloned) : outbound;
  for (auto it = out.begin(); it != out.end();) {
    const std::string& key = it.key();
    if (key == "label" || (!key.empty() && key.front() == '_')) {
      it = out.erase(it);
    } else {
      ++it;
    }
  }
  return out;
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
// value the service set, whatever its type, is its decision and stays.
Json withXhttpPadding(const Json& outbound) {
  Json copy = outbound;
  if (!copy.is_object()) return copy;
  auto stream = copy.find("streamSettings");
  if (stream == copy.end() || !stream->is_object()) return copy;
  auto network = stream->find("network");
  if (network == stream->end() || !network->is_string() ||
      network->get_ref<const std::string&>() != "xhttp") {
    return copy;
  }
  Json& settings = (*stream)["xhttpSettings"];
  if (!settings.is_object()) settings = Json::object();
  if (!settings.contains("xPaddingBytes")) settings["xPaddingBytes"] = kXrayDefaultPadding;
  return copy;
}

// The server outbounds as the core gets them, the main one first (it is also the core's
// default for traffic that no rule names), then the direct and block outbounds; `tags`
// collects the servers' tags in that order.
Json orderedOutbounds(const std::vector<const Json*>& servers, const std::string& mainTag,
                      std::vector<std::string>& tags) {
  Json list = Json::array();
  tags.reserve(servers.size());
  auto take = [&](const Json& ob) {
    Json copy = coreCopy(ob);
    std::string_view tag = tagOf(copy);
    if (!tag.empty()) tags.emplace_back(tag);
    list.push_back(std::move(copy));
  };
  for (const Json* ob : servers) {
    if (tagOf(*ob) == mainTag) take(*ob);
  }
  for (const Json* ob : servers) {
    if (tagOf(*ob) != mainTag) take(*ob);
  }
  list.push_back({{"protocol", "freedom"}, {"tag", kXrayDirectTag}});
  list.push_back({{"protocol", "blackhole"}, {"tag", kXrayBlockTag}});
  return list;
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

}  // namespace

Result<std::string> BuildXrayConfig(const std::vector<Json>& outbounds,
                                    const std::vector<std::string>& directDomains,
                                    const XrayBuildOptions& options) {
  try {
    // Only objects can be outbounds; anything else in the list is noise from the service.
    std::vector<const Json*> servers;
    servers.reserve(outbounds.size());
    for (const Json& ob : outbounds) {
      if (ob.is_object()) servers.push_back(&ob);
    }
    if (servers.empty()) return fail("no outbounds for xray core");

    const std::string mainTag = chooseMainTag(servers, options.SelectedServer);
    std::vector<std::string> tags;
    Json outboundList = orderedOutbounds(servers, mainTag, tags);
    const std::vector<std::string> candidates = balancerCandidates(tags);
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
        {"outbounds", std::move(outboundList)},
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
    return encodeIndented(config);
  } catch (const std::exception& e) {
    // Only allocation can fail above; keep the no-throw promise all the same.
    return fail(std::string("build xray config: ") + e.what());
  }
}

Result<std::string> BuildXrayConfigWithPadding(const std::vector<Json>& outbounds,
                                               const std::vector<std::string>& directDomains,
                                               const XrayBuildOptions& options) {
  if (!options.Padding) return BuildXrayConfig(outbounds, directDomains, options);
  std::vector<Json> padded;
  try {
    padded.reserve(outbounds.size());
    for (const Json& ob : outbounds) padded.push_back(withXhttpPadding(ob));
  } catch (const std::exception& e) {
    return fail(std::string("build xray config: ") + e.what());
  }
  return BuildXrayConfig(padded, directDomains, options);
}

}  // namespace quillnet
