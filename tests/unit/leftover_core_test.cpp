// Ending, at start-up, a core that an earlier run left running.
#include "app/leftover_core.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "fixtures/eventually.h"
#include "fixtures/scoped_env.h"
#include "fixtures/standin_core/standin_process.h"
#include "fixtures/temp_dir.h"
#include "platform/system_proxy.h"
#include "tunnel/core_record.h"
#include "tunnel/runner.h"
#include "util/build_info.h"
#include "util/files.h"
#include "util/process.h"

using namespace quillnet;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kPatience = 10s;  // a bound for things that happen at once when all is well

#ifdef _WIN32

bool isRunning(int pid) {
  // Only SYNCHRONIZE is requested, which is enough to wait on the process. A pid that cannot be
  // opened counts as not running.
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return false;
  // A zero-length wait that times out means the process has not signalled its exit.
  const bool alive = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  ::CloseHandle(h);
  return alive;
}

void killPid(int pid) {
  HANDLE h = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return;
  ::TerminateProcess(h, 128 + 9);
  ::CloseHandle(h);
}

int ownPid() {
  return static_cast<int>(::GetCurrentProcessId());
}

std::string ownPath() {
  // 32768 wide characters is the longest path Windows allows. The buffer is cut to the length
  // GetModuleFileNameW reports.
  std::wstring path(32768, L'\0');
  path.resize(::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return fs::path(path).string();
}

#else

// 'Z' zombie, 'S' sleeping and so on; '\0' when there is no such process.
char processState(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // The name field in parentheses may itself hold ')' or spaces, so the last ')' is searched. The
  // state letter comes two characters after it, so "42 (a) b) S 1" gives 'S'. An unreadable or
  // short file gives '\0'.
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '\0';
}

bool isRunning(int pid) {
  const char state = processState(pid);
  // A killed child not yet reaped still has a stat file in state 'Z', and 'X' is dead. Neither
  // counts as running.
  return state != '\0' && state != 'Z' && state != 'X';
}

void killPid(int pid) {
  ::kill(pid, SIGKILL);
}

int ownPid() {
  return static_cast<int>(::getpid());
}

std::string ownPath() {
  // The canonical path of /proc/self/exe is the real path of this test binary. It is recorded for
  // the "our own pid" case and started again as the owner client.
  return fs::canonical("/proc/self/exe").string();
}

#endif  // _WIN32

// Where provisioning puts the sing-box core.
fs::path coreIn(const fs::path& data) {
  return data / ("sing-box" + std::string(kExeSuffix));
}

using test::eventually;

// A copy of the stand-in core where provisioning puts cores, and a configuration it runs
// with until it is told to stop.
fs::path installCore(const fs::path& data) {
  fs::create_directories(data);
  const fs::path core = coreIn(data);
  fs::copy_file(test::standinCoreProgram(), core, fs::copy_options::overwrite_existing);
  fs::permissions(core, fs::perms::owner_all);
  std::ofstream(data / "runtime_config.json") << R"({"inbounds": []})";
  return fs::canonical(core);
}

// The proxy accepts every change and reports no active server, so the owner client touches no real
// proxy settings.
class NullProxy : public SystemProxy {
 public:
  Status enable(int) override { return {}; }
  Status disable() override { return {}; }
  std::optional<std::string> activeServer() override { return std::nullopt; }
};

// Started with QUILLNET_TEST_LEFTOVER_OWNER=<data folder>, this program plays a client that
// runs a core and is then killed.
[[maybe_unused]] const bool kOwnerMode = [] {
  // This runs during static initialisation, before any test. A child started with the variable
  // therefore never reaches the tests and just runs a core through TunnelRunner.
  const char* data = std::getenv("QUILLNET_TEST_LEFTOVER_OWNER");
  if (!data) return false;
  static NullProxy proxy;
  RunnerOptions o;
  o.dataDir = data;
  o.systemProxy = &proxy;
  // Points the runner at the copy that installCore placed instead of provisioning a core.
  o.ensureBinary = [data](std::string_view) -> Result<std::string> {
    return coreIn(data).string();
  };
  static TunnelRunner runner(o);
  // _Exit with status 3 ends the process at once without running static destructors.
  if (!runner.startCoreWithMode("singbox", R"({"inbounds": []})", 20808, false)) std::_Exit(3);
  // Stays alive as the core's client until the test kills it.
  for (;;) std::this_thread::sleep_for(1h);
}();

struct LeftoverCoreTest : ::testing::Test {
  fs::path root, data;

  void SetUp() override {
    root = test::makeTempDir("quillnet-leftover");
    ASSERT_FALSE(root.empty());
    data = root / "data";
    fs::create_directories(data);
  }
  void TearDown() override {
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }

  // Records a test failure and returns nullptr when the process cannot start, so callers only need
  // to check for null.
  std::unique_ptr<Process> start(std::vector<std::string> argv) {
    ProcessOptions o;
    o.argv = std::move(argv);
    auto p = Process::start(o);
    EXPECT_TRUE(p.has_value()) << p.error().message();
    return p ? std::move(*p) : nullptr;
  }
  std::unique_ptr<Process> startCore(const fs::path& core) {
    return start({core.string(), "run", "-c", (data / "runtime_config.json").string()});
  }
  void record(int pid, const std::string& path) {
    ASSERT_TRUE(saveCoreRecord(data.string(), {pid, path}));
  }
  // In every case tested, endLeftoverCore removes the record file, whether or not it ended
  // anything.
  bool hasRecord() const { return fs::exists(data / kCoreRecordFile); }
};

}  // namespace

TEST_F(LeftoverCoreTest, TheRecordedCoreIsEnded) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows: no leftover core to end (it dies with its client's job object)";
#endif
  // Also when its file was replaced after it started (an update of the core): the kernel
  // then names the executable "<path> (deleted)".
  for (bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "file replaced" : "file in place");
    const fs::path core = installCore(data);
    auto p = startCore(core);
    ASSERT_NE(p, nullptr);
    if (replaced) {
      // Copying to a new file and renaming it over the core replaces the running core's
      // executable. The kernel then names that executable with "(deleted)".
      fs::copy_file(core, root / "new-core");
      fs::rename(root / "new-core", core);
    }
    record(p->pid(), core.string());
    EXPECT_TRUE(endLeftoverCore(data.string()));
    // waitFor has a value once the process has exited within the bound.
    EXPECT_TRUE(p->waitFor(kPatience).has_value()) << "the leftover core still runs";
    EXPECT_FALSE(hasRecord());
  }
}

TEST_F(LeftoverCoreTest, WhatTheRecordNoLongerDescribesIsLeftAlone) {
  const fs::path core = installCore(data);
  // Another program has taken over the pid of a core long gone: the stand-in from its own
  // place, not the recorded copy.
  const std::vector<std::string> otherProgram = {test::standinCoreProgram(), "run", "-c",
                                                 (data / "runtime_config.json").string()};
  auto other = start(otherProgram);
  ASSERT_NE(other, nullptr);
  std::unique_ptr<Process> gone;
  {
    // Scoped, so only the `gone` process sees the variable.
    test::ScopedEnv exitAtOnce("QUILLNET_STANDIN_EXIT_AT_ONCE", "0");
    gone = start(otherProgram);
  }
  ASSERT_NE(gone, nullptr);
  // Once reaped, `gone`'s pid is free, which gives the record a pid that is most likely unused.
  gone->wait();
  const std::string self = ownPath();
  struct Case {
    const char* name;
    std::function<void()> write;
  };
  const Case cases[] = {
      {"another program under the pid", [&] { record(other->pid(), core.string()); }},
      {"a pid nobody uses", [&] { record(gone->pid(), core.string()); }},
      {"our own pid", [&] { record(ownPid(), self); }},
      {"not JSON", [&] { ASSERT_TRUE(writeFileAtomic(data / kCoreRecordFile, "12345")); }},
      {"no pid",
       [&] { ASSERT_TRUE(writeFileAtomic(data / kCoreRecordFile, R"({"path": "/x"})")); }},
      {"pid 0", [&] { record(0, core.string()); }},
      {"pid -1", [&] { record(-1, core.string()); }},
  };
  for (const Case& c : cases) {
    c.write();
    EXPECT_FALSE(endLeftoverCore(data.string(), 100ms)) << c.name;
    EXPECT_FALSE(hasRecord()) << c.name;
  }
  // The record named this process's pid, but its executable is not the recorded core, so it must
  // survive.
  EXPECT_TRUE(other->running());
  other->kill();
  // Without a record there is nothing to do.
  EXPECT_FALSE(endLeftoverCore(data.string()));
}

// The record is only a file: whatever it names, only a process running one of our own
// cores is ended. Each program here really runs what the record says.
TEST_F(LeftoverCoreTest, ProgramsThatAreNotOurCoresAreLeftAlone) {
  const fs::path programDir = root / "program";
  fs::create_directories(programDir);
  installCore(data);
  fs::create_directories(root / "elsewhere");
  const fs::path coreNameElsewhere = coreIn(root / "elsewhere");
  fs::copy_file(test::standinCoreProgram(), coreNameElsewhere);
  const fs::path otherNameInData = data / ("helper" + std::string(kExeSuffix));
  fs::copy_file(test::standinCoreProgram(), otherNameInData);
  const fs::path coreNextToData = root / ("sing-box" + std::string(kExeSuffix));
  fs::copy_file(test::standinCoreProgram(), coreNextToData);
  const std::string config = (data / "runtime_config.json").string();
  struct Case {
    const char* name;
    std::vector<std::string> argv;
  };
  std::vector<Case> cases = {
      {"the stand-in where the build put it", {test::standinCoreProgram(), "run", "-c", config}},
      {"a core's name outside our folders", {coreNameElsewhere.string(), "run", "-c", config}},
      {"another name in the data folder", {otherNameInData.string(), "run", "-c", config}},
      {"a core's name beside the data folder", {coreNextToData.string(), "run", "-c", config}},
  };
#ifndef _WIN32
  // The sleep program found on the search path stands for an unrelated program of the user.
  const auto sleep = findExecutable("sleep");
  ASSERT_TRUE(sleep.has_value());
  cases.push_back({"a sleep of the user", {*sleep, "600"}});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = start(c.argv);
    ASSERT_NE(p, nullptr);
    // The record holds the canonical path of what really runs, so only the location and name of
    // the program decide the outcome.
    record(p->pid(), fs::canonical(c.argv[0]).string());
    // The folder of the program is passed explicitly here, so "beside the program" means
    // programDir and not the test binary's folder.
    EXPECT_FALSE(endLeftoverCore(data.string(), programDir, 100ms));
    EXPECT_TRUE(p->running()) << "a program that is none of our cores was ended";
    EXPECT_FALSE(hasRecord());
    p->kill();
    p->wait();
  }
}

TEST_F(LeftoverCoreTest, CoresInTheDataFolderOrBesideTheProgramAreEnded) {
  const fs::path programDir = root / "program";
  fs::create_directories(programDir);
  std::ofstream(data / "runtime_config.json") << R"({"inbounds": []})";
  // The core names sing-box and xray are ended in both allowed places, the data folder and the
  // program folder.
  for (const fs::path& dir : {data, programDir}) {
    for (const char* name : {"sing-box", "xray"}) {
      const fs::path core = dir / (name + std::string(kExeSuffix));
      SCOPED_TRACE(core.string());
      fs::copy_file(test::standinCoreProgram(), core, fs::copy_options::overwrite_existing);
      auto p = startCore(core);
      ASSERT_NE(p, nullptr);
      record(p->pid(), fs::canonical(core).string());
      EXPECT_TRUE(endLeftoverCore(data.string(), programDir));
      EXPECT_TRUE(p->waitFor(kPatience).has_value()) << "the leftover core still runs";
      EXPECT_FALSE(hasRecord());
      // Cleans up only when the core was not ended, so a failure leaves no stray process.
      if (p->running()) p->kill();
    }
  }
}

TEST_F(LeftoverCoreTest, CoreOfAKilledClientIsEndedAtTheNextStart) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows: a killed client's core dies with its job object; nothing to end";
#endif
  installCore(data);
  const fs::path pids = root / "pids";
  fs::create_directories(pids);
  // The core drops its parent-death signal, as one with file capabilities loses it, and
  // then shows that it runs with a file in `pids`.
  Result<std::unique_ptr<Process>> owner = fail("not started");
  {
    // The variables are set only for this block, so just the owner client and the core it starts
    // inherit them. The owner is this same test binary in owner mode.
    test::ScopedEnv ownerMode("QUILLNET_TEST_LEFTOVER_OWNER", data.string());
    test::ScopedEnv outlive("QUILLNET_STANDIN_OUTLIVE_PARENT", "1");
    test::ScopedEnv pidDir("QUILLNET_STANDIN_PID_DIR", pids.string());
    ProcessOptions o;
    o.argv = {ownPath()};
    owner = Process::start(o);
  }
  ASSERT_TRUE(owner.has_value());

  Result<CoreRecord> saved = fail("none yet");
  // Polls until the owner's runner has saved the core record, which gives the core's pid.
  ASSERT_TRUE(eventually([&] {
    saved = loadCoreRecord(data.string());
    return saved.has_value();
  })) << saved.error().message();
  const int core = saved->pid;
  // The pid file shows the core is up before its client is killed.
  ASSERT_TRUE(eventually([&] { return fs::exists(pids / std::to_string(core)); }));
  (*owner)->kill();
  (*owner)->wait();
  // The core must be running without its client, or the test would show nothing about ending a
  // leftover.
  ASSERT_TRUE(isRunning(core)) << "the stand-in did not outlive its client";

  EXPECT_TRUE(endLeftoverCore(data.string()));
  EXPECT_TRUE(eventually([&] { return !isRunning(core); }));
  EXPECT_FALSE(hasRecord());
  // Kills the core directly if endLeftoverCore failed, so no stray process remains.
  if (isRunning(core)) killPid(core);
}
