// Figure for auto-heal: the CPU time its loop costs per hour while the tunnel is healthy.
// The application connects to the stand-in core (a process of its own); the 204 address
// is served by the fake service program (another process), so each check goes through the
// core's forwarding proxy to a local 204 as a real check does, and the process CPU (user +
// system) of this program is the loop's: the main thread only sleeps meanwhile and the
// traffic sampler is slowed to once an hour. The loop runs at a shrunk interval; the CPU
// over the run divided by the checks the 204 address saw gives "cpu_us_per_check", and
// times the 240 checks of an hour at the real 15 s interval, "cpu_ms_per_hour".
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "app/auto_heal.h"
#include "app/desktop_app.h"
#include "fixtures/sample_profile.h"
#include "fixtures/standin_core/standin_process.h"
#include "fixtures/temp_dir.h"
#include "service/service_client.h"
#include "util/process.h"

using namespace quillnet;
namespace fs = std::filesystem;

namespace {

constexpr auto kInterval = std::chrono::milliseconds(20);
constexpr int kRoundsPerRun = 100;
constexpr double kChecksPerHour = 3600.0 / 15.0;
const std::string kToken = "tok123";
// How the fake service logs a request for the 204 address.
const std::string kProbeLogged = R"("path":"/generate_204")";

double processCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

fs::path fakeServiceProgram() {
  std::error_code ec;
  auto self = fs::read_symlink("/proc/self/exe", ec);
  return self.parent_path().parent_path() / "tests" / "fixtures" / "fake_service_program" /
         "quillnet-fake-service";
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

size_t countOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

// The fake service program, serving the profile and the 204 address.
struct Service {
  fs::path dir;
  std::unique_ptr<Process> process;
  std::string base;
  ~Service() {
    if (process) {
      process->kill();
      process->wait();
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path log() const { return dir / "log.jsonl"; }
};

std::unique_ptr<Service> startService() {
  auto s = std::make_unique<Service>();
  s->dir = test::makeTempDir("quillnet-heal-bench");
  nlohmann::json replies = {
      {"/api/app/config/" + kToken, {{"status", 200}, {"body", test::SampleProfile{}.text()}}},
      {"/api/app/ping", {{"status", 200}, {"body", "{}"}}},
      {"/generate_204", {{"status", 204}, {"body", ""}}},
  };
  std::ofstream(s->dir / "replies.json") << replies.dump();
  ProcessOptions o;
  o.argv = {fakeServiceProgram().string(),
            "--replies",
            (s->dir / "replies.json").string(),
            "--log",
            s->log().string(),
            "--port-file",
            (s->dir / "port").string()};
  o.killWithParent = true;
  auto p = Process::start(o);
  if (!p) return nullptr;
  s->process = std::move(*p);
  for (int i = 0; i < 1000 && !fs::exists(s->dir / "port"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string port = readAll(s->dir / "port");
  if (port.empty()) return nullptr;
  s->base = "http://127.0.0.1:" + std::string(port.substr(0, port.find_first_of("\r\n")));
  return s;
}

void BM_AutoHealCpuPerHour(benchmark::State& state) {
  auto service = startService();
  if (!service) {
    state.SkipWithError(("cannot start " + fakeServiceProgram().string()).c_str());
    return;
  }
  const fs::path dataDir = test::makeTempDir("quillnet-heal-bench-data");
  Settings settings = defaultSettings();
  settings.endpoints = {service->base, "http://127.0.0.1:1", "http://127.0.0.1:2",
                        "http://127.0.0.1:3", "http://127.0.0.1:4"};
  settings.openWindow = false;
  settings.probeUrl = service->base + "/generate_204";
  const ServiceClient client(settings);

  ControllerOptions o;
  o.runner.dataDir = dataDir.string();
  o.proxyPort = test::freeLoopbackPort();
  o.controlPort = test::freeLoopbackPort();
  o.trafficInterval = std::chrono::hours(1);
  o.ensureBinary = [](std::string_view, std::stop_token) {
    return Result<std::string>(test::standinCoreProgram());
  };
  ConnectionController controller(o);
  AppServices services;
  services.service = &client;
  services.controller = &controller;
  desktopApp app(dataDir.string(), "desk-0123456789abcdef", std::string(32, 'c'), settings,
                 services);
  app.connection().connectNow(kToken, false, false);
  if (!controller.status().running) {
    state.SkipWithError(("the stand-in core did not start: " + app.state().get().lastErr).c_str());
    return;
  }

  AutoHealOptions options;
  options.probeUrl = settings.probeUrl;
  AutoHealLoop loop(app.state(), controller, {}, options);
  double cpu = 0;
  double checks = 0;
  for (auto _ : state) {
    const size_t before = countOf(readAll(service->log()), kProbeLogged);
    const double cpuBefore = processCpuSeconds();
    loop.start(kInterval);
    std::this_thread::sleep_for(kInterval * kRoundsPerRun + kInterval / 2);
    loop.stop();
    cpu += processCpuSeconds() - cpuBefore;
    checks += static_cast<double>(countOf(readAll(service->log()), kProbeLogged) - before);
    if (loop.failures() != 0) {
      state.SkipWithError("a check failed: the tunnel was not healthy");
      break;
    }
  }
  app.connection().disconnect();
  const double perCheck = checks > 0 ? cpu / checks : 0;
  state.counters["checks"] = checks;
  state.counters["cpu_us_per_check"] = perCheck * 1e6;
  state.counters["cpu_ms_per_hour"] = perCheck * kChecksPerHour * 1e3;
  std::error_code ec;
  fs::remove_all(dataDir, ec);
}
BENCHMARK(BM_AutoHealCpuPerHour)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
