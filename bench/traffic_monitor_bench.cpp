// Figure for the traffic sampler: the CPU time it costs per minute of sampling a running
// core. The sampler runs against the stand-in core at a shrunk interval; the process CPU
// (user + system) over the run, divided by the samples taken and multiplied by the 60
// samples of a minute at the real 1 s interval, gives the counter "cpu_ms_per_minute".
// The main thread only sleeps meanwhile, and the stand-in is a process of its own, so the
// process CPU is the sampler's.
//
// Argument: the number of extra connections the core reports in each reply (a busy core
// lists every open connection, and the reply grows with them).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "fixtures/standin_core/standin_process.h"
#include "tunnel/traffic_monitor.h"

using namespace quillnet;

namespace {

constexpr auto kInterval = std::chrono::milliseconds(10);
constexpr int kSamplesPerRun = 100;

double processCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

std::string extraConnections(int n) {
  std::string list = "[";
  for (int i = 0; i < n; ++i) {
    if (i) list += ",";
    list += R"({"id":"c-)" + std::to_string(i) +
            R"(","metadata":{"network":"tcp","type":"mixed/mixed-in","host":"www.example.com",)"
            R"("destinationPort":"443"},"upload":12345,"download":67890,)"
            R"("start":"2024-01-01T00:00:00Z","chains":["srv-a","Quillnet"],)" +
            std::string(i % 10 == 0 ? R"("rule":"rule_set=ads => block")" : R"("rule":"final")") +
            "}";
  }
  return list + "]";
}

void BM_SamplerCpuPerMinute(benchmark::State& state) {
  const int connections = static_cast<int>(state.range(0));
  // Long lists exceed what one environment variable may hold: hand them over in a file.
  const auto listFile = std::filesystem::temp_directory_path() /
                        ("quillnet-bench-connections-" + std::to_string(::getpid()) + ".json");
  std::ofstream(listFile) << extraConnections(connections);
  std::unique_ptr<test::StandinCore> core;
  int control = 0;
  for (int attempt = 0; attempt < 5 && !core; ++attempt) {
    control = test::freeLoopbackPort();
    core = test::StandinCore::start(test::singboxStyleConfig(test::freeLoopbackPort(), control),
                                    {{"QUILLNET_STANDIN_CONNECTIONS", "@" + listFile.string()}});
    if (core && !core->waitListening(control)) core.reset();
  }
  std::filesystem::remove(listFile);
  if (!core) {
    state.SkipWithError(("cannot start " + test::standinCoreProgram()).c_str());
    return;
  }

  double cpu = 0;
  double samples = 0;
  for (auto _ : state) {
    trafficMonitor monitor(control, kInterval);
    const double before = processCpuSeconds();
    const auto started = std::chrono::steady_clock::now();
    monitor.start("singbox");
    std::this_thread::sleep_for(kInterval * kSamplesPerRun + kInterval / 2);
    const bool alive = monitor.get().Alive;
    monitor.stop();
    const auto elapsed = std::chrono::steady_clock::now() - started;
    cpu += processCpuSeconds() - before;
    // One sample per whole interval elapsed (a late tick is dropped, never doubled).
    samples += static_cast<double>(elapsed / kInterval);
    if (!alive) {
      state.SkipWithError("the sampler could not read the core");
      return;
    }
  }
  const double perSample = samples > 0 ? cpu / samples : 0;
  state.counters["cpu_us_per_sample"] = perSample * 1e6;
  state.counters["cpu_ms_per_minute"] = perSample * 60 * 1e3;
}
BENCHMARK(BM_SamplerCpuPerMinute)
    ->Arg(0)
    ->Arg(200)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace
