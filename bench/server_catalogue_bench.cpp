// The server list and the server fingerprint for profiles of growing size.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_config.h"
#include "core/server_catalogue.h"

namespace {

using quillnet::Json;

// A sing-box profile configuration with N servers behind the "Quillnet" selector and a URL
// test, in the shape the service sends; every fifth server is Shadowsocks over ShadowTLS.
Json singboxProfile(int64_t n) {
  // members begins with "auto", so the selector and the URL test both list the URL test group
  // first and then every server tag in index order.
  Json members = Json::array({"auto"});
  Json outbounds = Json::array();
  for (int64_t i = 0; i < n; ++i) {
    std::string tag = "server " + std::to_string(i);
    members.push_back(tag);
    // Indexes 0, 5, 10 and so on get two outbounds: a Shadowsocks one that detours to a ShadowTLS
    // one tagged "<tag> stls", and that ShadowTLS tag is not in members.
    if (i % 5 == 0) {
      outbounds.push_back({{"type", "shadowsocks"},
                           {"tag", tag},
                           {"server", "127.0.0.1"},
                           {"server_port", 1080},
                           {"detour", tag + " stls"}});
      outbounds.push_back({{"type", "shadowtls"},
                           {"tag", tag + " stls"},
                           {"server", "s" + std::to_string(i) + ".example.net"},
                           {"server_port", 8443}});
    } else {
      outbounds.push_back({{"type", "vless"},
                           {"tag", tag},
                           {"server", "s" + std::to_string(i) + ".example.net"},
                           {"server_port", 443},
                           {"tls", {{"enabled", true}, {"reality", {{"enabled", true}}}}}});
    }
  }
  // The URL test's list is members, which includes its own tag "auto".
  outbounds.push_back({{"type", "urltest"}, {"tag", "auto"}, {"outbounds", members}});
  outbounds.push_back({{"type", "direct"}, {"tag", "direct"}});
  Json selector = {{"type", "selector"}, {"tag", "Quillnet"}, {"outbounds", members}};
  // Inserting at the front makes the selector the first outbound. For n = 10 the array holds 10
  // servers, 2 ShadowTLS detours, the URL test, direct and the selector: 15 entries.
  outbounds.insert(outbounds.begin(), selector);
  return Json{{"log", {{"level", "warn"}}}, {"outbounds", outbounds}};
}

// The Xray outbounds share one address and differ only in their tags "x0", "x1" and so on.
quillnet::AppConfigResp profile(int64_t n) {
  quillnet::AppConfigResp p;
  p.SingboxConfig = singboxProfile(n);
  for (int64_t i = 0; i < n; ++i) {
    p.XrayOutbounds.push_back(
        {{"tag", "x" + std::to_string(i)},
         {"label", "Xray"},
         {"settings", {{"vnext", Json::array({{{"address", "x.example.net"}, {"port", 443}}})}}}});
  }
  return p;
}

void BM_ExtractServerNodes(benchmark::State& state) {
  const Json config = singboxProfile(state.range(0));
  for (auto _ : state) {
    auto nodes = quillnet::extractServerNodes(config);
    benchmark::DoNotOptimize(nodes);
  }
  // N is the server count, not the outbound count, which is n plus ceil(n/5) plus 3;
  // Complexity(oN) fits the times against N.
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ExtractServerNodes)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oN);

void BM_ServerTags(benchmark::State& state) {
  const quillnet::AppConfigResp p = profile(state.range(0));
  for (auto _ : state) {
    auto tags = quillnet::serverTags(&p);
    benchmark::DoNotOptimize(tags);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ServerTags)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oN);

}  // namespace
