// The uninstaller's clean-up run: it ends the running instance, then takes back only what
// the program itself set (its system proxy, its start at log-in), and leaves the data
// folder alone.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/data_dir.h"
#include "app/uninstall_cleanup.h"
#include "fixtures/temp_dir.h"
#include "fixtures/test_http_server.h"
#include "util/instance_lock.h"
#include "util/page_address.h"

using namespace quillnet;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kOurPort = 20808;

struct FakeProxy : SystemProxy {
  std::optional<std::string> server;  // none: switched off
  int disables = 0;
  Status enable(int port) override {
    server = "127.0.0.1:" + std::to_string(port);
    return {};
  }
  Status disable() override {
    ++disables;
    server.reset();
    return {};
  }
  std::optional<std::string> activeServer() override { return server; }
};

struct FakeAutostart : Autostart {
  bool on = true;
  bool isAutostartEnabled() override { return on; }
  Status setAutostart(bool value) override {
    on = value;
    return {};
  }
};

struct UninstallCleanupTest : ::testing::Test {
  fs::path base = test::makeTempDir("quillnet-uninstall");
  fs::path dataDir = base / "Quillnet";
  FakeProxy proxy;
  FakeAutostart autostart;
  void SetUp() override {
    ASSERT_FALSE(base.empty());
    fs::create_directories(dataDir);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  UninstallCleanup cleanup(std::chrono::milliseconds quitWait = 30s) {
    UninstallCleanup c;
    c.dataDir = dataDir.string();
    c.proxy = &proxy;
    c.autostart = &autostart;
    c.proxyPort = kOurPort;
    c.quitWait = quitWait;
    return c;
  }
};

// The running instance as the clean-up meets it: it holds the data folder's instance lock,
// names its page in "ui_url.txt", and lets go of the lock when a quit arrives with its key
// and the CSRF token of its state reply (unless it is set to ignore quits).
struct RunningInstance {
  test::TestHttpServer http;
  std::string key = "00112233445566778899aabbccddeeff";
  std::string csrf = "c5rf";
  bool ignoresQuit = false;
  std::mutex mutex;
  InstanceLock lock;
  std::atomic<int> quits{0};
  explicit RunningInstance(const fs::path& dataDir) {
    auto taken = InstanceLock::tryAcquire(dataDir);
    EXPECT_TRUE(taken && taken->held());
    if (taken) lock = std::move(*taken);
    http.server().Get("/api/state", [this](const httplib::Request& req, httplib::Response& res) {
      if (req.get_header_value(std::string(kAccessKeyHeader)) != key) {
        res.status = 403;
        return;
      }
      res.set_content(R"({"os":"windows","csrf":")" + csrf + R"("})", "application/json");
    });
    http.server().Post("/api/quit", [this](const httplib::Request& req, httplib::Response& res) {
      if (req.get_header_value(std::string(kAccessKeyHeader)) != key ||
          req.get_header_value("X-CSRF-Token") != csrf) {
        res.status = 403;
        return;
      }
      ++quits;
      if (ignoresQuit) return;
      std::lock_guard<std::mutex> guard(mutex);
      lock.release();
    });
    EXPECT_TRUE(http.start());
    saveUIURL(dataDir.string(), http.url("/?k=" + key));
  }
};

}  // namespace

TEST(UninstallCleanupArgument, OnlyTheExactSwitchAsksForIt) {
  struct Case {
    std::vector<std::string> args;
    bool wanted;
  };
  const Case cases[] = {
      {{"--uninstall-cleanup"}, true},
      {{"--autostart", "--uninstall-cleanup"}, true},
      {{}, false},
      {{"--autostart"}, false},
      {{"--UNINSTALL-CLEANUP"}, false},
      {{"--uninstall-cleanup=1"}, false},
      {{"quillnet://c?token=--uninstall-cleanup"}, false},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(wantsUninstallCleanup(c.args), c.wanted) << joined;
  }
}

TEST_F(UninstallCleanupTest, TakesBackOnlyTheProxyTheProgramSet) {
  struct Case {
    std::optional<std::string> before;
    std::optional<std::string> after;
  };
  const Case cases[] = {
      {"127.0.0.1:20808", std::nullopt},       // ours: switched off
      {"10.0.0.1:3128", "10.0.0.1:3128"},      // the user's own proxy
      {"127.0.0.1:20809", "127.0.0.1:20809"},  // another local program's port
      {"localhost:20808", "localhost:20808"},  // not the form the program writes
      {std::nullopt, std::nullopt},            // none at all
  };
  for (const auto& c : cases) {
    proxy.server = c.before;
    proxy.disables = 0;
    autostart.on = true;
    ASSERT_TRUE(runUninstallCleanup(cleanup())) << c.before.value_or("(off)");
    EXPECT_EQ(proxy.server, c.after) << c.before.value_or("(off)");
    EXPECT_EQ(proxy.disables, c.before && !c.after ? 1 : 0) << c.before.value_or("(off)");
    EXPECT_FALSE(autostart.on) << c.before.value_or("(off)");
  }
  EXPECT_TRUE(fs::is_directory(dataDir));
}

TEST_F(UninstallCleanupTest, EndsTheRunningInstanceBeforeTakingAnythingBack) {
  RunningInstance instance(dataDir);
  proxy.server = "127.0.0.1:20808";
  auto done = runUninstallCleanup(cleanup());
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(instance.quits, 1);
  EXPECT_FALSE(proxy.server);
  EXPECT_FALSE(autostart.on);
  // The lock is free again: nothing of the clean-up keeps running or holding it.
  auto after = InstanceLock::tryAcquire(dataDir);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->held());
}

TEST_F(UninstallCleanupTest, AnInstanceThatKeepsRunningLeavesEverythingAsItWas) {
  RunningInstance instance(dataDir);
  instance.ignoresQuit = true;
  proxy.server = "127.0.0.1:20808";
  auto done = runUninstallCleanup(cleanup(300ms));
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().message().find("still running"), std::string::npos)
      << done.error().message();
  EXPECT_EQ(instance.quits, 1);
  EXPECT_EQ(proxy.server, "127.0.0.1:20808");
  EXPECT_TRUE(autostart.on);
}

TEST_F(UninstallCleanupTest, MakesNoDataFolderForAUserWhoNeverStartedTheProgram) {
  fs::remove_all(dataDir);
  proxy.server = "127.0.0.1:20808";
  ASSERT_TRUE(runUninstallCleanup(cleanup()));
  EXPECT_FALSE(fs::exists(dataDir));
  EXPECT_FALSE(proxy.server);
  EXPECT_FALSE(autostart.on);
}
