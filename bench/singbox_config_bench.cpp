// Time of one sing-box configuration build against the size of the profile. The builder
// copies the profile and walks its outbounds a fixed number of times, so the time per call
// should grow linearly with the number of servers.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "core/singbox_config.h"

using namespace quillnet;

namespace {

// Country names cycle by i % 5 and protocols by i % 3, so i = 7 gives the tag "Finland #7" with
// type hysteria2. Two of the names are Cyrillic, so some tags hold multibyte UTF-8.
Json profileWithServers(int64_t count) {
  static const char* const kCountries[] = {"Germany", "Россия", "Finland", "USA", "Нидерланды"};
  Json servers = Json::array();
  Json members = Json::array({"auto"});
  for (int64_t i = 0; i < count; ++i) {
    std::string tag = std::string(kCountries[i % 5]) + " #" + std::to_string(i);
    Json ob = {
        {"tag", tag}, {"server", "node" + std::to_string(i) + ".example"}, {"server_port", 443}};
    // Each protocol adds its own fields: Reality TLS for vless, a password for hysteria2, a
    // WebSocket transport for vmess.
    switch (i % 3) {
      case 0:
        ob["type"] = "vless";
        ob["tls"] = {{"enabled", true},
                     {"reality", {{"enabled", true}, {"public_key", "k"}, {"short_id", "01"}}}};
        break;
      case 1:
        ob["type"] = "hysteria2";
        ob["password"] = "p";
        break;
      default:
        ob["type"] = "vmess";
        ob["transport"] = {{"type", "ws"}, {"path", "/ws"}};
        break;
    }
    servers.push_back(std::move(ob));
    members.push_back(tag);
  }
  Json outbounds = Json::array();
  // The selector "Quillnet" and the URL test "auto" come first, and both list members, which
  // starts with "auto"; the servers follow them.
  outbounds.push_back({{"type", "selector"}, {"tag", "Quillnet"}, {"outbounds", members}});
  outbounds.push_back({{"type", "urltest"}, {"tag", "auto"}, {"outbounds", members}});
  for (auto& s : servers) outbounds.push_back(std::move(s));
  // The route, with its final outbound and two direct rules, and the single-server DNS section are
  // the same for every count, so only the outbounds grow with the argument.
  return {
      {"outbounds", std::move(outbounds)},
      {"route",
       {{"final", "Quillnet"},
        {"rules",
         Json::array({{{"domain_suffix", Json::array({".ru"})}, {"outbound", "direct"}},
                      {{"ip_cidr", Json::array({"10.0.0.0/8"})}, {"outbound", "direct"}}})}}},
      {"dns", {{"servers", Json::array({{{"type", "local"}, {"tag", "l"}}})}}},
  };
}

void BM_BuildSingboxConfig(benchmark::State& state) {
  const Json profile = profileWithServers(state.range(0));
  // The options start from the template with many switches turned on, so every timed build runs
  // with this fixed option set.
  SingboxBuildOptions o = singboxOptionsTemplate();
  o.DNSResolvers = {"1.1.1.1", "77.88.8.8", "1.1.1.3"};
  o.SplitMode = "exclude";
  o.LanBypass = true;
  o.RuBypass = true;
  o.SmartMultiRegion = true;
  o.PreferStealth = true;
  o.FakeDNS = true;
  o.SplitPresets = {"ai", "ru_banks"};
  o.ExcludedApps = {"steam.exe"};
  for (auto _ : state) {
    auto text = BuildSingboxConfig(profile, o);
    benchmark::DoNotOptimize(text);
  }
  state.SetComplexityN(state.range(0));
}

}  // namespace

// The registration sits after the anonymous namespace closes, and it refers to the function by
// name from there.
BENCHMARK(BM_BuildSingboxConfig)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oN);
