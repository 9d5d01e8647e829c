// Figures for a whole diagnostics run against loopback: the fake service answers the API
// and the 204 address, a small HTTP server stands in for the core's proxy. What remains is
// the cost of the five steps themselves (a lookup, three connections, two HTTP exchanges).
#include <benchmark/benchmark.h>

#include "fixtures/fake_service.h"
#include "fixtures/test_http_server.h"
#include "fixtures/versions.h"
#include "tunnel/diagnostics.h"

using namespace quillnet;

namespace {

void BM_FullDiagnosticsRunOnLoopback(benchmark::State& state) {
  test::FakeService svc;
  svc.on("/api/app/version", {200, R"({"version":")" + test::currentVersion() + R"("})"});
  svc.on("/generate_204", {204, ""});
  test::TestHttpServer proxy;
  proxy.server().Get(".*",
                     [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  if (!proxy.start()) {
    state.SkipWithError("proxy did not start");
    return;
  }
  DiagOptions o;
  o.defaultHost = "localhost";
  o.probeUrl = svc.base() + "/generate_204";
  const std::vector<std::string> bases = {"http://localhost:" + std::to_string(svc.port())};
  for (auto _ : state) {
    DiagReport r = RunDiagnostics(bases, proxy.port(), true, o);
    if (!r.OK) state.SkipWithError(("a step failed: " + r.Summary).c_str());
  }
}
BENCHMARK(BM_FullDiagnosticsRunOnLoopback)->Unit(benchmark::kMillisecond);

}  // namespace
