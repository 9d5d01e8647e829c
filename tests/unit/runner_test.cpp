#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "fixtures/eventually.h"
#include "fixtures/scoped_env.h"
#include "fixtures/script_core.h"
#include "fixtures/temp_dir.h"
#include "tunnel/core_record.h"
#include "tunnel/runner.h"
#include "util/files.h"
#include "util/process.h"

using namespace quillnet;
using namespace quillnet::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Records what the runner does to the system proxy.
class RecordingProxy : public SystemProxy {
 public:
  Status enable(int port) override {
    std::lock_guard lock(mu);
    calls.push_back("enable " + std::to_string(port));
    if (failEnable) return fail("exit status 1");
    return {};
  }
  Status disable() override {
    std::unique_lock lock(mu);
    calls.push_back("disable");
    if (holdDisable) {
      // A "reg" or gsettings call that takes its time: it ends when the test says so.
      ++disablesHeld;
      cv.notify_all();
      cv.wait(lock, [&] { return !holdDisable; });
    }
    return {};
  }
  void holdSwitchOff(bool on) {
    std::lock_guard lock(mu);
    holdDisable = on;
    disablesHeld = 0;
    cv.notify_all();
  }
  bool waitSwitchOffHeld() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return disablesHeld > 0; });
  }
  std::optional<std::string> activeServer() override { return std::nullopt; }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;
  bool failEnable = false;
  bool holdDisable = false;
  int disablesHeld = 0;
};

using test::eventually;

struct RunnerTest : ::testing::Test {
  fs::path root, pids;
  RecordingProxy proxy;
  CoreScript coreBody = kLivesUntilInterrupted;

  void SetUp() override {
    root = makeTempDir("quillnet-runner");
    ASSERT_FALSE(root.empty());
    pids = root / "pids";
    fs::create_directories(pids);
  }
  void TearDown() override {
    // Without throwing: on Windows the program file of a core killed a moment ago can
    // still be held for a short while.
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }

  std::string dataDir() const { return (root / "data").string(); }
  bool hasCoreRecord() const { return fs::exists(root / "data" / kCoreRecordFile); }
  // The pid the single living script core wrote; 0 when not exactly one lives.
  int livingCorePid() const {
    const std::vector<int> living = livingCorePids(pids);
    return living.size() == 1 ? living.front() : 0;
  }

  std::unique_ptr<TunnelRunner> runner(std::chrono::milliseconds grace = 1500ms,
                                       std::chrono::milliseconds startWindow = 0ms,
                                       std::function<void(uint64_t)> onCoreExit = {}) {
    RunnerOptions o;
    o.onCoreExit = std::move(onCoreExit);
    o.dataDir = (root / "data").string();
    o.systemProxy = &proxy;
    o.stopGrace = grace;
    if (startWindow > 0ms) o.proxyStartWindow = o.tunStartWindow = startWindow;
    o.ensureBinary = [this](std::string_view core) -> Result<std::string> {
      if (core == "missing") return fail("бинарник sing-box не найден в архиве");
      return writeScriptCore(root / "bin", std::string(core), coreBody, pids).string();
    };
    return std::make_unique<TunnelRunner>(o);
  }
};

// Started with QUILLNET_TEST_CORE_OWNER=<folder>, this program only owns a running core
// and waits to be killed: the test below checks that the core does not outlive it.
const bool kCoreOwnerMode = [] {
  const char* dir = std::getenv("QUILLNET_TEST_CORE_OWNER");
  if (!dir) return false;
  static RecordingProxy proxy;
  RunnerOptions o;
  o.dataDir = (fs::path(dir) / "data").string();
  o.systemProxy = &proxy;
  o.ensureBinary = [dir](std::string_view) -> Result<std::string> {
    return writeScriptCore(fs::path(dir) / "bin", "owned", kLivesUntilInterrupted,
                           fs::path(dir) / "pids")
        .string();
  };
  static TunnelRunner runner(o);
  if (!runner.startCoreWithMode("singbox", "{}", 20808, false)) std::_Exit(3);
  for (;;) std::this_thread::sleep_for(1s);
}();

}  // namespace

TEST_F(RunnerTest, CoreDoesNotOutliveAKilledOwner) {
  ProcessOptions po;
#ifdef _WIN32
  po.argv = {(executableDir() / "runner_test.exe").string()};
#else
  po.argv = {"/proc/self/exe"};
#endif
  auto owner = [&] {
    ScopedEnv ownerMode("QUILLNET_TEST_CORE_OWNER", root.string());
    return Process::start(po);
  }();
  ASSERT_TRUE(owner.has_value());
  ASSERT_TRUE(eventually([&] { return livingCores(pids) == 1; }));
#ifdef _WIN32
  // The owner alone: Process::kill ends its whole job, which holds the core too (jobs
  // nest), while the core must end because its own job closes with the owner.
  HANDLE h = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>((*owner)->pid()));
  ASSERT_NE(h, nullptr);
  ::TerminateProcess(h, 137);
  ::CloseHandle(h);
#else
  (*owner)->kill();
#endif
  (*owner)->wait();
  EXPECT_TRUE(eventually([&] { return livingCores(pids) == 0; }))
      << "the core outlived the client that started it";
}

TEST_F(RunnerTest, ProxyStartStopAndFiles) {
  auto r = runner();
  ASSERT_TRUE(r->startCoreWithMode("singbox", "{\"a\":1}", 20808, false));
  auto st = r->status();
  EXPECT_TRUE(st.running);
  EXPECT_EQ(st.proxyPort, 20808);
  EXPECT_EQ(st.lastError, "");
  EXPECT_EQ(livingCores(pids), 1u);
  EXPECT_EQ(proxy.take(), (std::vector<std::string>{"disable", "enable 20808"}));
  EXPECT_EQ(readFile(root / "data" / "runtime_config.json").value(), "{\"a\":1}");
  EXPECT_EQ(readFile(root / "data" / "last_known_good.json").value(), "{\"a\":1}");
  // The running core is on record, by pid and by its executable's full path.
  auto record = loadCoreRecord(dataDir());
  ASSERT_TRUE(record.has_value()) << record.error().message();
  EXPECT_EQ(record->pid, livingCorePid());
  EXPECT_EQ(record->path, fs::canonical(scriptCorePath(root / "bin", "singbox")).string());

  r->stop();
  EXPECT_FALSE(r->status().running);
  EXPECT_EQ(livingCores(pids), 0u);
  EXPECT_FALSE(hasCoreRecord());
  EXPECT_EQ(proxy.take(), std::vector<std::string>{"disable"});
  // Stop on a stopped runner still switches the proxy off.
  r->stop();
  EXPECT_EQ(proxy.take(), std::vector<std::string>{"disable"});
}

TEST_F(RunnerTest, CoreEndingInsideTheStartWindow) {
  std::string longErr(500, 'e');
  longErr.replace(280, 3, "END");
  struct Case {
    const char* name;
    CoreScript body;
    bool tun;
    std::string want;
    bool tunKind;
  };
  const std::string tunText = errTunPrivileges().message();
  const Case cases[] = {
      {"error output is cut to its last 220 bytes", endsAtOnce(1, longErr), false,
       "ядро singbox завершилось при старте: " + longErr.substr(280), false},
      {"no output: the exit status", endsAtOnce(3), false,
       "ядро singbox завершилось при старте: exit status 3", false},
      {"TUN refused with output", endsAtOnce(1, "  x \n"), true, tunText + ": x", true},
      {"TUN ended cleanly without output", endsAtOnce(0), true, tunText, true},
  };
  // Windows far longer than a shell takes to start and end, even on a busy machine: each
  // of these cores ends on its own, and the start returns as soon as it has.
  auto r = runner(1500ms, 10s);
  for (const auto& c : cases) {
    coreBody = c.body;
    proxy.take();
    auto st = r->startCoreWithMode("singbox", "{}", 20808, c.tun);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
    EXPECT_EQ(st.error().is(ErrorKind::kTunPrivileges), c.tunKind) << c.name;
    EXPECT_FALSE(r->status().running) << c.name;
    EXPECT_FALSE(hasCoreRecord()) << c.name;
    EXPECT_EQ(proxy.take(), std::vector<std::string>{"disable"}) << c.name << ": proxy never on";
  }
  // The wrapped TUN error is still recognised after further wrapping.
  coreBody = endsAtOnce(1, "x\n");
  auto st = r->startCoreWithMode("singbox", "{}", 20808, true);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().wrap("connect").is(ErrorKind::kTunPrivileges));
}

TEST_F(RunnerTest, ProvisioningAndProxyFailures) {
  auto r = runner();
  auto st = r->startCoreWithMode("missing", "{}", 20808, false);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(r->status().lastError, "бинарник sing-box не найден в архиве");

  proxy.failEnable = true;
  st = r->startCoreWithMode("singbox", "{}", 20808, false);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "не удалось включить системный прокси: exit status 1");
  EXPECT_FALSE(r->status().running);
  EXPECT_EQ(livingCores(pids), 0u) << "the core must be killed";
  EXPECT_FALSE(hasCoreRecord());

  // A successful start clears the last error.
  proxy.failEnable = false;
  ASSERT_TRUE(r->startCoreWithMode("singbox", "{}", 20808, false));
  EXPECT_EQ(r->status().lastError, "");
}

TEST_F(RunnerTest, CoreDyingLaterIsNoticedBySupervisor) {
  // Each core ends only once the test opens its gate, after the start has been judged:
  // a core that merely slept would end inside the start window on a busy machine.
  const fs::path gate = root / "gate";
  coreBody = endsAtOnce(2, "fatal: config broke\n");
  coreBody.gate = gate.string();
  // Coming core exits are counted through this: the supervisor calls it last, after it
  // has marked the core ended, removed its record and switched the proxy off.
  std::atomic<int> exits{0};
  auto r = runner(1500ms, 0ms, [&exits](uint64_t) { ++exits; });
  ASSERT_TRUE(r->startCoreWithMode("singbox", "{}", 20808, false));
  proxy.take();
  std::ofstream{gate};
  ASSERT_TRUE(eventually([&] { return exits == 1; }));
  auto st = r->status();
  EXPECT_FALSE(st.running);
  EXPECT_EQ(st.lastError, "fatal: config broke");
  EXPECT_EQ(proxy.take(), std::vector<std::string>{"disable"});
  EXPECT_FALSE(hasCoreRecord());

  // In TUN mode the supervisor leaves the system proxy alone; a clean exit keeps the error.
  fs::remove(gate);
  coreBody = endsAtOnce(0);
  coreBody.gate = gate.string();
  ASSERT_TRUE(r->startCoreWithMode("singbox", "{}", 20808, true));
  EXPECT_TRUE(r->tunMode());
  proxy.take();
  std::ofstream{gate};
  ASSERT_TRUE(eventually([&] { return exits == 2; }));
  EXPECT_FALSE(r->status().running);
  EXPECT_FALSE(r->tunMode());
  EXPECT_TRUE(proxy.take().empty());
  EXPECT_EQ(r->status().lastError, "");
}

TEST_F(RunnerTest, SupervisorOfAReplacedProcessChangesNothing) {
  // The first core dies with an error right as it is replaced; its supervisor runs after
  // the new core has been registered and must leave the new state alone.
  coreBody.onInterrupt = CoreScript::OnInterrupt::kExits;
  coreBody.interruptStderr = "old-core-died\n";
  coreBody.interruptStatus = 5;
  auto r = runner();
  ASSERT_TRUE(r->startCoreWithMode("singbox", "{}", 20808, false));
  coreBody = kLivesUntilInterrupted;
  ASSERT_TRUE(r->startCoreWithMode("xray", "{}", 20808, false));
  // The old core's watcher has dealt with its exit once only the new core is watched.
  ASSERT_TRUE(eventually([&] { return r->watchedCores() == 1; }));
  auto st = r->status();
  EXPECT_TRUE(st.running);
  EXPECT_EQ(st.lastError, "");
  EXPECT_EQ(livingCores(pids), 1u);
  auto record = loadCoreRecord(dataDir());
  ASSERT_TRUE(record.has_value()) << "the old core's end removed the new core's record";
  EXPECT_EQ(record->pid, livingCorePid());
}

TEST_F(RunnerTest, CoreIgnoringTheInterruptIsKilled) {
  coreBody = kIgnoresInterrupt;
  auto r = runner(200ms);
  ASSERT_TRUE(r->startCoreWithMode("singbox", "{}", 20808, false));
  r->stop();
  EXPECT_EQ(livingCores(pids), 0u);
}

TEST_F(RunnerTest, StatusNeverWaitsForTheSystemProxySwitchOff) {
  // The switch-off is held until the test lets it go; meanwhile the status must answer, and
  // already as stopped.
  struct Case {
    const char* name;
    bool coreEndsOnItsOwn;  // false: the runner is asked to stop
  };
  const Case cases[] = {{"a stop", false}, {"a core that ends on its own", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path gate = root / "gate";
    fs::remove(gate);
    coreBody = c.coreEndsOnItsOwn ? endsAtOnce(3, "broke\n") : kLivesUntilInterrupted;
    coreBody.gate = c.coreEndsOnItsOwn ? gate.string() : std::string();
    auto r = runner();
    ASSERT_TRUE(r->startCoreWithMode("singbox", "{}", 20808, false));
    proxy.holdSwitchOff(true);
    std::thread stopper;
    if (c.coreEndsOnItsOwn) {
      std::ofstream{gate};
    } else {
      stopper = std::thread([&] { r->stop(); });
    }
    const bool held = proxy.waitSwitchOffHeld();
    std::future<RunnerStatus> status;
    bool answered = false;
    if (held) {
      status = std::async(std::launch::async, [&] { return r->status(); });
      answered = status.wait_for(20s) == std::future_status::ready;
    }
    proxy.holdSwitchOff(false);
    if (stopper.joinable()) stopper.join();
    ASSERT_TRUE(held) << "the system proxy was never switched off";
    EXPECT_TRUE(answered) << "Status() waited for the switch-off command";
    EXPECT_FALSE(status.get().running);
    r.reset();
  }
}
