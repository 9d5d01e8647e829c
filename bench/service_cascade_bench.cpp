// Figures for the service frame: walking a cascade of refusing hosts, and fetching,
// decoding and caching a 4 MiB profile from loopback.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "fixtures/fake_service.h"
#include "service/profile.h"

using namespace quillnet;
namespace fs = std::filesystem;

namespace {

// The preferred base comes first, and four more loopback ports follow, the last one with an https
// scheme; the benchmarks count on nothing answering at these ports.
Settings refusingSettings(const std::string& first) {
  Settings s = defaultSettings();
  s.endpoints = {first, "http://127.0.0.1:2", "http://127.0.0.1:3", "http://127.0.0.1:4",
                 "https://127.0.0.1:5"};
  s.mainSiteHost = "main.test.example";
  return s;
}

// Six bases that refuse the connection (the preferred one and the five built-in ones).
void BM_CascadeOfSixRefusingHosts(benchmark::State& state) {
  ServiceClient client(refusingSettings("http://127.0.0.1:1"));
  for (auto _ : state) {
    // Unlike the 4 MiB case, this passes an empty directory and port 6 in the base position, so
    // every host tried refuses.
    auto r = fetchAppConfigOpts(client, "", "http://127.0.0.1:6", "tok", "desk-1", false, false);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CascadeOfSixRefusingHosts)->Unit(benchmark::kMillisecond);

std::string bigProfile(size_t bytes) {
  std::string outbounds;
  int i = 0;
  // The 200 bytes left over make room for the wrapper added below. bytes must be over 200, since
  // bytes - 200 is unsigned and would wrap.
  while (outbounds.size() < bytes - 200) {
    if (!outbounds.empty()) outbounds += ",";
    outbounds +=
        R"({"type":"vless","tag":"srv-)" + std::to_string(i++) +
        R"(","server":"198.51.100.1","server_port":443,"uuid":"00000000-0000-0000-0000-000000000000"})";
  }
  return R"({"status":"active","singbox_config":{"outbounds":[)" + outbounds + "]}}";
}

void BM_FetchDecodeAndCache4MiB(benchmark::State& state) {
  test::FakeService svc;
  // The body is 1 KiB under kProfileReplyLimit, so the reply is as large as possible while staying
  // inside the limit.
  const std::string body = bigProfile(kProfileReplyLimit - 1024);
  svc.on("/api/app/config/tok", {200, body});
  ServiceClient client(refusingSettings("http://127.0.0.1:1"));
  fs::path dir = fs::temp_directory_path() / ("quillnet-bench-" + std::to_string(::getpid()));
  for (auto _ : state) {
    auto r = fetchAppConfigOpts(client, dir.string(), svc.base(), "tok", "desk-1", false, false);
    if (!r.profile) state.SkipWithError("fetch failed");
  }
  // iterations times the body size gives the reported throughput.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(body.size()));
  // The cache directory persists across all iterations and is removed only once, here.
  fs::remove_all(dir);
}
BENCHMARK(BM_FetchDecodeAndCache4MiB)->Unit(benchmark::kMillisecond);

}  // namespace
