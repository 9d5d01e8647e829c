// Figures for the core runner: how long a proxy-mode start takes beyond its 250 ms start
// window, and how long Stop takes for a core that honours the interrupt.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "fixtures/script_core.h"
#include "tunnel/runner.h"

using namespace quillnet;
namespace fs = std::filesystem;

namespace {

// Stands in for the system proxy: enable and disable return a default Status and activeServer
// reports none, so a proxy-mode start and stop have no system setting to act on.
class NullProxy : public SystemProxy {
 public:
  Status enable(int) override { return {}; }
  Status disable() override { return {}; }
  std::optional<std::string> activeServer() override { return std::nullopt; }
};

// Members are built in declaration order, so root and proxy exist before the constructor body uses
// them; root is named after the process id, so parallel benchmark processes do not share a
// directory.
struct Bench {
  fs::path root =
      fs::temp_directory_path() / ("quillnet-runner-bench-" + std::to_string(::getpid()));
  NullProxy proxy;
  std::unique_ptr<TunnelRunner> runner;
  Bench() {
    fs::path core =
        test::writeScriptCore(root / "bin", "core", test::kLivesUntilInterrupted, root / "pids");
    RunnerOptions o;
    o.dataDir = (root / "data").string();
    o.systemProxy = &proxy;
    // Whatever name is asked for, the runner gets the script core's path; core is captured by
    // value, so the lambda still holds it after the constructor returns.
    o.ensureBinary = [core](std::string_view) -> Result<std::string> { return core.string(); };
    runner = std::make_unique<TunnelRunner>(o);
  }
  ~Bench() {
    // The runner is destroyed first, while its data directory under root still exists.
    runner.reset();
    fs::remove_all(root);
  }
};

void BM_StartBeyondWindow(benchmark::State& state) {
  Bench b;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!b.runner->startCoreWithMode("singbox", "{}", 20808, false)) state.SkipWithError("start");
    // Subtracting the fixed 250 ms window leaves only the time the start spends beyond it as the
    // manual iteration time.
    auto spent = std::chrono::steady_clock::now() - t0 - std::chrono::milliseconds(250);
    state.SetIterationTime(std::chrono::duration<double>(spent).count());
    state.PauseTiming();
    // Stopping between iterations means every timed start begins from a stopped runner.
    b.runner->stop();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartBeyondWindow)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_StopInterruptibleCore(benchmark::State& state) {
  Bench b;
  for (auto _ : state) {
    // The start runs with timing paused, since each timed stop needs a running core to stop.
    state.PauseTiming();
    if (!b.runner->startCoreWithMode("singbox", "{}", 20808, false)) state.SkipWithError("start");
    state.ResumeTiming();
    b.runner->stop();
  }
}
BENCHMARK(BM_StopInterruptibleCore)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
