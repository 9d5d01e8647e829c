#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "fixtures/script_core.h"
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
    std::lock_guard lock(mu);
    calls.push_back("disable");
    return {};
  }
  std::optional<std::string> activeServer() override { return std::nullopt; }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }
  std::mutex mu;
  std::vector<std::string> calls;
  bool failEnable = false;
};

// Polls `done` until it holds or a generous deadline passes; returns its last answer.
template <class Pred>
bool eventually(Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return done();
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

struct RunnerTest : ::testing::Test {
  fs::path root, pids;
  RecordingProxy proxy;
  std::string coreBody = kLivesUntilInterrupted;

  void SetUp() override {
    root = fs::temp_directory_path() /
           ("quillnet-runner-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    pids = root / "pids";
    fs::create_directories(pids);
  }
  void TearDown() override { fs::remove_all(root); }

  std::string dataDir() const { return (root / "data").string(); }
  bool hasCoreRecord() const { return fs::exists(root / "data" / kCoreRecordFile); }
  // The pid the single living script core wrote; 0 when not exactly one lives.
  int livingCorePid() const {
    if (livingCores(pids) != 1) return 0;
    for (const auto& e : fs::directory_iterator(pids)) {
      const int pid = std::stoi(e.path().filename().string());
      if (fs::exists("/proc/" + std::to_string(pid))) return pid;
    }
    return 0;
  }

  std::unique_ptr<TunnelRunner> runner(std::chrono::milliseconds grace = 1500ms,
                                       std::chrono::milliseconds startWindow = 0ms) {
    RunnerOptions o;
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
  o.dataDir = std::string(dir) + "/data";
  o.systemProxy = &proxy;
  o.ensureBinary = [dir](std::string_view) -> Result<std::string> {
    return writeScriptCore(fs::path(dir) / "bin", "owned", kLivesUntilInterrupted,
                           fs::path(dir) / "pids")
        .string();
  };
  static TunnelRunner runner(o);
  if (!runner.StartCoreWithMode("singbox", "{}", 20808, false)) std::_Exit(3);
  for (;;) std::this_thread::sleep_for(1s);
}();

}  // namespace

TEST_F(RunnerTest, CoreDoesNotOutliveAKilledOwner) {
  setenv("QUILLNET_TEST_CORE_OWNER", root.c_str(), 1);
  ProcessOptions po;
  po.argv = {"/proc/self/exe"};
  auto owner = Process::start(po);
  unsetenv("QUILLNET_TEST_CORE_OWNER");
  ASSERT_TRUE(owner.has_value());
  ASSERT_TRUE(eventually([&] { return livingCores(pids) == 1; }));
  (*owner)->kill();
  (*owner)->wait();
  EXPECT_TRUE(eventually([&] { return livingCores(pids) == 0; }))
      << "the core outlived the client that started it";
}

TEST_F(RunnerTest, ProxyStartStopAndFiles) {
  auto r = runner();
  ASSERT_TRUE(r->StartCoreWithMode("singbox", "{\"a\":1}", 20808, false));
  auto st = r->Status();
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
  EXPECT_EQ(record->path, fs::canonical(root / "bin" / "singbox").string());

  r->Stop();
  EXPECT_FALSE(r->Status().running);
  EXPECT_EQ(livingCores(pids), 0u);
  EXPECT_FALSE(hasCoreRecord());
  EXPECT_EQ(proxy.take(), std::vector<std::string>{"disable"});
  // Stop on a stopped runner still switches the proxy off.
  r->Stop();
  EXPECT_EQ(proxy.take(), std::vector<std::string>{"disable"});
}

TEST_F(RunnerTest, CoreEndingInsideTheStartWindow) {
  std::string longErr(500, 'e');
  longErr.replace(280, 3, "END");
  struct Case {
    const char* name;
    std::string body;
    bool tun;
    std::string want;
    bool tunKind;
  };
  const std::string tunText = errTunPrivileges().message();
  const Case cases[] = {
      {"error output is cut to its last 220 bytes", "printf '%s' '" + longErr + "' >&2; exit 1",
       false, "ядро singbox завершилось при старте: " + longErr.substr(280), false},
      {"no output: the exit status", "exit 3", false,
       "ядро singbox завершилось при старте: exit status 3", false},
      {"TUN refused with output", "echo '  x ' >&2; exit 1", true, tunText + ": x", true},
      {"TUN ended cleanly without output", "exit 0", true, tunText, true},
  };
  // Windows far longer than a shell takes to start and end, even on a busy machine: each
  // of these cores ends on its own, and the start returns as soon as it has.
  auto r = runner(1500ms, 10s);
  for (const auto& c : cases) {
    coreBody = c.body;
    proxy.take();
    auto st = r->StartCoreWithMode("singbox", "{}", 20808, c.tun);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
    EXPECT_EQ(st.error().is(ErrorKind::kTunPrivileges), c.tunKind) << c.name;
    EXPECT_FALSE(r->Status().running) << c.name;
    EXPECT_FALSE(hasCoreRecord()) << c.name;
    EXPECT_EQ(proxy.take(), std::vector<std::string>{"disable"}) << c.name << ": proxy never on";
  }
  // The wrapped TUN error is still recognised after further wrapping.
  coreBody = "echo x >&2; exit 1";
  auto st = r->StartCoreWithMode("singbox", "{}", 20808, true);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().wrap("connect").is(ErrorKind::kTunPrivileges));
}

TEST_F(RunnerTest, ProvisioningAndProxyFailures) {
  auto r = runner();
  auto st = r->StartCoreWithMode("missing", "{}", 20808, false);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(r->Status().lastError, "бинарник sing-box не найден в архиве");

  proxy.failEnable = true;
  st = r->StartCoreWithMode("singbox", "{}", 20808, false);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "не удалось включить системный прокси: exit status 1");
  EXPECT_FALSE(r->Status().running);
  EXPECT_EQ(livingCores(pids), 0u) << "the core must be killed";
  EXPECT_FALSE(hasCoreRecord());

  // A successful start clears the last error.
  proxy.failEnable = false;
  ASSERT_TRUE(r->StartCoreWithMode("singbox", "{}", 20808, false));
  EXPECT_EQ(r->Status().lastError, "");
}

TEST_F(RunnerTest, CoreDyingLaterIsNoticedBySupervisor) {
  // Each core ends only once the test opens its gate, after the start has been judged:
  // a core that merely slept would end inside the start window on a busy machine.
  const fs::path gate = root / "gate";
  const std::string waitForGate = "while [ ! -e '" + gate.string() + "' ]; do sleep 0.02; done; ";
  coreBody = waitForGate + "echo 'fatal: config broke' >&2; exit 2";
  auto r = runner();
  ASSERT_TRUE(r->StartCoreWithMode("singbox", "{}", 20808, false));
  proxy.take();
  std::ofstream{gate};
  ASSERT_TRUE(eventually([&] { return !r->Status().running; }));
  auto st = r->Status();
  EXPECT_EQ(st.lastError, "fatal: config broke");
  EXPECT_EQ(proxy.take(), std::vector<std::string>{"disable"});
  EXPECT_FALSE(hasCoreRecord());

  // In TUN mode the supervisor leaves the system proxy alone; a clean exit keeps the error.
  fs::remove(gate);
  coreBody = waitForGate + "exit 0";
  ASSERT_TRUE(r->StartCoreWithMode("singbox", "{}", 20808, true));
  EXPECT_TRUE(r->tunMode());
  proxy.take();
  std::ofstream{gate};
  ASSERT_TRUE(eventually([&] { return !r->Status().running; }));
  EXPECT_FALSE(r->tunMode());
  EXPECT_TRUE(proxy.take().empty());
  EXPECT_EQ(r->Status().lastError, "");
}

TEST_F(RunnerTest, SupervisorOfAReplacedProcessChangesNothing) {
  // The first core dies with an error right as it is replaced; its supervisor runs after
  // the new core has been registered and must leave the new state alone.
  coreBody = "trap 'echo old-core-died >&2; exit 5' INT TERM\nwhile :; do sleep 0.02; done";
  auto r = runner();
  ASSERT_TRUE(r->StartCoreWithMode("singbox", "{}", 20808, false));
  coreBody = kLivesUntilInterrupted;
  ASSERT_TRUE(r->StartCoreWithMode("xray", "{}", 20808, false));
  // Time for the old supervisor to act, were it to act wrongly.
  std::this_thread::sleep_for(100ms);
  auto st = r->Status();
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
  ASSERT_TRUE(r->StartCoreWithMode("singbox", "{}", 20808, false));
  r->Stop();
  EXPECT_EQ(livingCores(pids), 0u);
}
