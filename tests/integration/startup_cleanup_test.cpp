// The real program, started as a process: what it puts right at start-up before it serves.
#include <gtest/gtest.h>

#include <httplib.h>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fixtures/standin_core/standin_process.h"
#include "tunnel/core_record.h"
#include "util/files.h"
#include "util/process.h"

using namespace quillnet;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kPatience = 10s;  // a bound for things that happen at once when all is well

struct StartupCleanupTest : ::testing::Test {
  fs::path root, data;

  void SetUp() override {
    root = fs::temp_directory_path() /
           ("quillnet-startup-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    data = root / "xdg" / "quillnet";
    fs::create_directories(data);
    ASSERT_TRUE(writeFileAtomic(root / "settings.json", R"({"open_window": false})"));
    setenv("QUILLNET_SETTINGS", (root / "settings.json").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "xdg").c_str(), 1);
    unsetenv("LOCALAPPDATA");
  }
  void TearDown() override {
    unsetenv("QUILLNET_SETTINGS");
    fs::remove_all(root);
  }

  static std::unique_ptr<Process> start(std::vector<std::string> argv) {
    ProcessOptions o;
    o.argv = std::move(argv);
    auto p = Process::start(o);
    EXPECT_TRUE(p.has_value()) << p.error().message();
    return p ? std::move(*p) : nullptr;
  }

  // Waits until the program's page answers; false when it ended or took too long.
  bool waitServing(Process& p) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline && p.running()) {
      const std::string url = readFile(data / "ui_url.txt").value_or("");
      if (!url.empty()) {
        httplib::Client c(url);
        if (auto r = c.Get("/api/state"); r && r->status == 200) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  void stop(Process& p) {
    ::kill(p.pid(), SIGTERM);
    auto code = p.waitFor(kPatience);
    ASSERT_TRUE(code.has_value()) << "the program did not end";
    EXPECT_EQ(*code, 0);
  }
};

}  // namespace

TEST_F(StartupCleanupTest, CoreLeftRunningByAKilledRunIsEnded) {
  const fs::path core = data / "sing-box";
  fs::copy_file(test::standinCoreProgram(), core);
  std::ofstream(data / "runtime_config.json") << R"({"inbounds": []})";
  auto leftover = start({core.string(), "run", "-c", (data / "runtime_config.json").string()});
  ASSERT_NE(leftover, nullptr);
  ASSERT_TRUE(saveCoreRecord(data.string(), {leftover->pid(), fs::canonical(core).string()}));

  auto app = start({QUILLNET_BINARY});
  ASSERT_NE(app, nullptr);
  ASSERT_TRUE(waitServing(*app));
  EXPECT_TRUE(leftover->waitFor(kPatience).has_value()) << "the leftover core still runs";
  EXPECT_FALSE(fs::exists(data / kCoreRecordFile));
  stop(*app);
}

TEST_F(StartupCleanupTest, StandardStreamsClosedByTheLauncherBecomeTheNullDevice) {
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
