// Many callers starting and stopping cores at once: the runner keeps at most one core
// alive at any moment, and none once it is destroyed.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "fixtures/script_core.h"
#include "tunnel/runner.h"

using namespace quillnet;
using namespace quillnet::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Every switch succeeds and no server is ever reported active, so the runner's system-proxy steps
// can neither fail nor hold up the callers while the test counts cores.
class NullProxy : public SystemProxy {
 public:
  Status enable(int) override { return {}; }
  Status disable() override { return {}; }
  std::optional<std::string> activeServer() override { return std::nullopt; }
};

}  // namespace

TEST(RunnerConcurrency, AtMostOneCoreAliveUnderRandomStartsAndStops) {
  fs::path root =
      fs::temp_directory_path() / ("quillnet-runner-stress-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::path pids = root / "pids";
  fs::path core = writeScriptCore(root / "bin", "core", kLivesUntilInterrupted, pids);
  NullProxy proxy;
  // Only ever raised, never lowered, so it still holds the highest number of living cores the
  // watcher saw at any point when the run ends.
  std::atomic<size_t> maxAlive{0};
  std::atomic<bool> done{false};
  {
    RunnerOptions o;
    o.dataDir = (root / "data").string();
    o.systemProxy = &proxy;
    o.proxyStartWindow = 30ms;
    o.tunStartWindow = 30ms;
    // Both core names resolve to the same script, so every start, whether "xray" or "singbox",
    // writes its pid into the same folder the watcher counts.
    o.ensureBinary = [&](std::string_view) -> Result<std::string> { return core.string(); };
    TunnelRunner runner(o);

    std::thread watcher([&] {
      while (!done) {
        size_t n = livingCores(pids);
        size_t seen = maxAlive.load();
        // compare_exchange_weak reloads seen when it fails, so the loop retries until n is stored
        // or another thread has stored something at least as large; e.g. seen 0, n 1 stores 1,
        // then n 1 with seen 1 stops at once.
        while (n > seen && !maxAlive.compare_exchange_weak(seen, n)) {
        }
        std::this_thread::sleep_for(2ms);
      }
    });
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
      callers.emplace_back([&, t] {
        // A fixed seed per thread makes each caller's sequence repeatable: thread 0 seeds with 1,
        // thread 1 with 7920.
        std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 1);
        auto until = std::chrono::steady_clock::now() + 3s;
        while (std::chrono::steady_clock::now() < until) {
          // Cases 0 and 1 start a core, so half the draws are starts; about a third of those ask
          // for TUN mode.
          switch (rng() % 4) {
            case 0:
            case 1:
              (void)runner.startCoreWithMode(rng() % 2 ? "xray" : "singbox", "{}", 20808,
                                             rng() % 3 == 0);
              break;
            case 2:
              runner.stop();
              break;
            default:
              (void)runner.status();
              (void)runner.tunMode();
          }
        }
      });
    }
    for (auto& c : callers) c.join();
    // Set only after every caller has joined, so the watcher keeps sampling for the whole run.
    done = true;
    watcher.join();
  }
  // The runner was destroyed at the closing brace above, so the zero below checks that destruction
  // ends the last core.
  EXPECT_LE(maxAlive.load(), 1u);
  EXPECT_EQ(livingCores(pids), 0u);
  fs::remove_all(root);
}
