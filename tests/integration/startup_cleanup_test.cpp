// The real program, started as a process: what it puts right at start-up before it serves.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <httplib.h>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "fixtures/program_client.h"
#include "fixtures/scoped_env.h"
#include "fixtures/standin_core/standin_process.h"
#include "fixtures/temp_dir.h"
#include "tunnel/core_record.h"
#include "util/build_info.h"
#include "util/files.h"
#include "util/process.h"

using namespace quillnet;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kPatience = 10s;  // a bound for things that happen at once when all is well

struct StartupCleanupTest : ::testing::Test {
  fs::path root, data;
  std::vector<std::unique_ptr<test::ScopedEnv>> env;

  void SetUp() override {
    root = test::makeTempDir("quillnet-startup");
    ASSERT_FALSE(root.empty());
#ifdef _WIN32
    // The data folder is under LOCALAPPDATA there, which the program inherits from us.
    data = root / "local" / "Quillnet";
    setEnvFor("LOCALAPPDATA", (root / "local").string());
#else
    data = root / "xdg" / "quillnet";
    setEnvFor("XDG_DATA_HOME", (root / "xdg").string());
    setEnvFor("LOCALAPPDATA", std::nullopt);
#endif
    fs::create_directories(data);
    ASSERT_TRUE(writeFileAtomic(root / "settings.json", R"({"open_window": false})"));
    setEnvFor("QUILLNET_SETTINGS", (root / "settings.json").string());
  }
  void TearDown() override {
    while (!env.empty()) env.pop_back();  // the last one set is restored first
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }

  void setEnvFor(const std::string& name, const std::optional<std::string>& value) {
    env.push_back(std::make_unique<test::ScopedEnv>(name, value));
  }

  static std::unique_ptr<Process> start(std::vector<std::string> argv) {
    ProcessOptions o;
    o.argv = std::move(argv);
    auto p = Process::start(o);
    EXPECT_TRUE(p.has_value()) << p.error().message();
    return p ? std::move(*p) : nullptr;
  }

  std::string uiUrl() const {
    return readFile(data / "ui_url.txt").value_or("");
  }

  // Waits until the program's page answers; false when it ended or took too long.
  bool waitServing(Process& p) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline && p.running()) {
      const std::string url = uiUrl();
      if (!url.empty()) {
        if (auto r = test::programClient(url)->Get("/api/state"); r && r->status == 200) {
          return true;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Ends the program the way the system would: SIGTERM on Linux. On Windows it has no
  // console for a CTRL_BREAK to reach; there it quits on POST /api/quit, as the Windows
  // stage's own check of the program ends it.
  void stop(Process& p) {
#ifdef _WIN32
    auto client = test::programClient(uiUrl());
    httplib::Client& c = *client;
    auto state = c.Get("/api/state");
    ASSERT_TRUE(state && state->status == 200) << "no /api/state to read the token from";
    const auto csrf = nlohmann::json::parse(state->body, nullptr, false).value("csrf", "");
    auto quit = c.Post("/api/quit", httplib::Headers{{ "X-CSRF-Token", csrf }}, "", "");
    ASSERT_TRUE(quit && quit->status == 200) << "POST /api/quit failed";
#else
    ::kill(p.pid(), SIGTERM);
#endif
    auto code = p.waitFor(kPatience);
    ASSERT_TRUE(code.has_value()) << "the program did not end";
    EXPECT_EQ(*code, 0);
  }

  // Starts the stand-in core from `program` with a configuration that keeps it running.
  std::unique_ptr<Process> startCore(const std::string& program) {
    std::ofstream(data / "runtime_config.json") << R"({"inbounds": []})";
    return start({program, "run", "-c", (data / "runtime_config.json").string()});
  }
};

}  // namespace

TEST_F(StartupCleanupTest, CoreLeftRunningByAKilledRunIsEnded) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows: no leftover core to end (it dies with its client's job object)";
#endif
  const fs::path core = data / ("sing-box" + std::string(kExeSuffix));
  fs::copy_file(test::standinCoreProgram(), core);
  auto leftover = startCore(core.string());
  ASSERT_NE(leftover, nullptr);
  ASSERT_TRUE(saveCoreRecord(data.string(), {leftover->pid(), fs::canonical(core).string()}));

  auto app = start({QUILLNET_BINARY});
  ASSERT_NE(app, nullptr);
  ASSERT_TRUE(waitServing(*app));
  EXPECT_TRUE(leftover->waitFor(kPatience).has_value()) << "the leftover core still runs";
  EXPECT_FALSE(fs::exists(data / kCoreRecordFile));
  stop(*app);
}

// A record whose pid now belongs to another program: the record goes, the program stays.
TEST_F(StartupCleanupTest, RecordOfAnotherProgramIsClearedAndTheProgramLeftAlone) {
  const fs::path core = data / ("sing-box" + std::string(kExeSuffix));
  fs::copy_file(test::standinCoreProgram(), core);
  auto other = startCore(test::standinCoreProgram());  // not the recorded copy
  ASSERT_NE(other, nullptr);
  ASSERT_TRUE(saveCoreRecord(data.string(), {other->pid(), fs::canonical(core).string()}));

  auto app = start({QUILLNET_BINARY});
  ASSERT_NE(app, nullptr);
  ASSERT_TRUE(waitServing(*app));
  EXPECT_FALSE(fs::exists(data / kCoreRecordFile));
  EXPECT_TRUE(other->running());
  stop(*app);
  other->kill();
  other->wait();
}

// A FIFO where a data file belongs would hold a reader until a writer comes, that is for
// good: the program starts, serves and ends on SIGTERM all the same.
TEST_F(StartupCleanupTest, FifosInPlaceOfDataFilesDoNotHoldTheStart) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows: no FIFOs in the file system";
#else
  for (const char* name : {"state.json", kCoreRecordFile, "device_hwid.txt"}) {
    ASSERT_EQ(::mkfifo((data / name).c_str(), 0600), 0) << name;
  }
  auto app = start({QUILLNET_BINARY});
  ASSERT_NE(app, nullptr);
  const bool serving = waitServing(*app);
  if (!serving) {
    app->kill();
    app->wait();
  }
  ASSERT_TRUE(serving) << "the program did not start serving";
  stop(*app);
  // What stood where the settings belong is kept aside, not replaced by the next save.
  EXPECT_TRUE(fs::is_fifo(data / "state.json.bad"));
#endif
}

TEST_F(StartupCleanupTest, StandardStreamsClosedByTheLauncherBecomeTheNullDevice) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows: no descriptors 0-2 to inherit closed; children get handles explicitly";
#endif
  auto app = start({"sh", "-c", R"(exec "$0" <&- >&- 2>&-)", QUILLNET_BINARY});
  ASSERT_NE(app, nullptr);
  ASSERT_TRUE(waitServing(*app));
  // Anything else there (a socket, a data file) would be handed to children as their
  // standard streams.
  for (int fd = 0; fd < 3; ++fd) {
    std::error_code ec;
    const fs::path target =
        fs::read_symlink("/proc/" + std::to_string(app->pid()) + "/fd/" + std::to_string(fd), ec);
    EXPECT_EQ(ec ? "closed" : target.string(), "/dev/null") << "descriptor " << fd;
  }
  stop(*app);
}
