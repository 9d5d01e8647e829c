// Building the Xray configuration for profiles of growing size.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/xray_config.h"

namespace {

using quillnet::Json;

// N VLESS Reality servers as the service sends them, every tenth one in Russia.
std::vector<Json> profileOutbounds(int64_t n) {
  // Reserving n entries keeps the reallocations of the vector itself out of the setup.
  std::vector<Json> out;
  out.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    // Index 0, 10, 20 and so on is in Russia, so n = 10 gives one such server and n = 1000 gives
    // 100.
    std::string country = i % 10 == 0 ? "Россия" : "Германия";
    std::string tag = "server " + std::to_string(i) + " " + country;
    // All entries share the user id, the Reality settings and the XHTTP path; they differ in tag,
    // label, _ping_hint (set to i) and server address.
    out.push_back({
        {"tag", tag},
        {"label", country + " · VLESS"},
        {"_ping_hint", i},
        {"protocol", "vless"},
        {"settings",
         {{"vnext",
           Json::array({{{"address", "s" + std::to_string(i) + ".example.net"},
                         {"port", 443},
                         {"users", Json::array({{{"id", "11111111-1111-4111-8111-111111111111"},
                                                 {"encryption", "none"},
                                                 {"flow", "xtls-rprx-vision"}}})}}})}}},
        {"streamSettings",
         {{"network", "xhttp"},
          {"security", "reality"},
          {"realitySettings",
           {{"serverName", "www.example.com"}, {"publicKey", "cHVibGljLWtleQ"}, {"shortId", "a1"}}},
          {"xhttpSettings", {{"path", "/x"}}}}},
    });
  }
  return out;
}

// kDirect is passed as the second argument of both builders. kDomains mixes a plain domain, a
// leading-dot suffix and a "geosite:" entry.
const std::vector<std::string> kDirect = {"yandex.ru", "vk.com"};
const std::vector<std::string> kDomains = {"example.org", ".news.example", "geosite:netflix"};
const std::vector<std::string> kPresets = {"ai", "video"};
constexpr const char* kObservatory = "https://probe.example/generate_204";

// The padding flag is the only difference between the options of the two benchmarks, so they time
// the same input and layout.
quillnet::XrayBuildOptions automaticExclude(bool padding) {
  quillnet::XrayBuildOptions o;
  o.ProxyPort = 20808;
  o.SplitDomains = kDomains;
  o.SplitPresets = kPresets;
  o.SplitMode = "exclude";
  o.RuBypass = true;
  o.MetricsPort = 20810;
  o.Padding = padding;
  o.ObservatoryURL = kObservatory;
  return o;
}

// Automatic mode (no selection), exclude layout with presets and own domains.
void BM_BuildXrayConfig(benchmark::State& state) {
  // Outbounds and options are built once, outside the timed loop, so only the build call is
  // measured.
  const std::vector<Json> outbounds = profileOutbounds(state.range(0));
  const quillnet::XrayBuildOptions options = automaticExclude(false);
  for (auto _ : state) {
    auto r = quillnet::BuildXrayConfig(outbounds, kDirect, options);
    benchmark::DoNotOptimize(r);
  }
  // N is the number of profile outbounds, the value Complexity(oN) fits against.
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_BuildXrayConfig)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oN);

// The same with padding on: every outbound is an XHTTP one and gets padded.
void BM_BuildXrayConfigWithPadding(benchmark::State& state) {
  const std::vector<Json> outbounds = profileOutbounds(state.range(0));
  const quillnet::XrayBuildOptions options = automaticExclude(true);
  for (auto _ : state) {
    // This build gets the same outbounds and kDirect, but through the padding entry point and with
    // Padding set in the options.
    auto r = quillnet::BuildXrayConfigWithPadding(outbounds, kDirect, options);
    benchmark::DoNotOptimize(r);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_BuildXrayConfigWithPadding)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oN);

}  // namespace
