// The real program, started as a process: single instance, hand-over, deep links and the
// orderly ways out.
#include <gtest/gtest.h>

#include <httplib.h>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "util/files.h"
#include "util/process.h"

using namespace quillnet;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct AppProcessTest : ::testing::Test {
  fs::path root, data, bin, log;

  void SetUp() override {
    root = fs::temp_directory_path() /
           ("quillnet-proc-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    data = root / "xdg" / "quillnet";
    bin = root / "bin";
    log = root / "standin.log";
    fs::create_directories(bin);
    // Only a stand-in browser on PATH: opening a window just records its arguments.
    fs::copy_file(fs::path(QUILLNET_STANDINS) / "chromium", bin / "chromium");
    setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
    setenv("QUILLNET_STANDIN_LOG", log.c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "xdg").c_str(), 1);
    unsetenv("LOCALAPPDATA");
    unsetenv("QUILLNET_SETTINGS");
  }
  void TearDown() override { fs::remove_all(root); }

  std::unique_ptr<Process> start(std::vector<std::string> args = {}) {
    args.insert(args.begin(), QUILLNET_BINARY);
    ProcessOptions o;
    o.argv = args;
    o.captureStderr = true;
    auto p = Process::start(o);
    EXPECT_TRUE(p.has_value());
    return p ? std::move(*p) : nullptr;
  }

  std::string marker() { return readFile(data / "ui_url.txt").value_or(""); }

  // Waits until the marker names a server that answers "/api/state".
  std::string waitServing(Process& p) {
    for (int i = 0; i < 200; ++i) {
      std::string url = marker();
      if (!url.empty() && url != "http://127.0.0.1:1") {
        httplib::Client c(url);
        if (auto r = c.Get("/api/state"); r && r->status == 200) return url;
      }
      if (!p.running()) break;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "instance never served; stderr: " << p.stderrTail();
    return {};
  }

  int portOf(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }
};

}  // namespace

TEST_F(AppProcessTest, SecondStartHandsOverAndSignalStopsInOrder) {
  auto first = start();
  ASSERT_TRUE(first);
  std::string url = waitServing(*first);
  ASSERT_FALSE(url.empty());
  EXPECT_EQ(url.rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_EQ(fs::status(data / "ui_url.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(fs::exists(data / "device_hwid.txt"));

  auto second = start({"quillnet://c?token=ignored-by-hand-over"});
  ASSERT_TRUE(second);
  auto code = second->waitFor(10s);
  ASSERT_TRUE(code.has_value()) << "second start did not end";
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(marker(), url);
  EXPECT_FALSE(fs::exists(data / "state.json"))
      << "a handed-over run must not act on its arguments";
  // Both runs opened the first instance's page in an app window. The browsers are not
  // waited for, so their log lines may land a moment later.
  auto windowsOpened = [&] {
    std::string opened = readFile(log).value_or("");
    size_t n = 0;
    for (size_t p = opened.find("--app=" + url); p != std::string::npos;
         p = opened.find("--app=" + url, p + 1)) {
      ++n;
    }
    return n;
  };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (windowsOpened() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(windowsOpened(), 2u);

  ::kill(first->pid(), SIGTERM);
  auto exit = first->waitFor(10s);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(*exit, 0) << first->stderrTail();
  EXPECT_FALSE(fs::exists(data / "ui_url.txt"));
  httplib::Client c(url);
  c.set_connection_timeout(1, 0);
  EXPECT_FALSE(c.Get("/api/state")) << "server still answers after exit";
}

TEST_F(AppProcessTest, StaleOrForeignMarkersAreOverwritten) {
  for (const char* stale : {"http://127.0.0.1:1", "http://localhost:1", "garbage"}) {
    ASSERT_TRUE(writeFileAtomic(data / "ui_url.txt", stale));
    auto p = start();
    ASSERT_TRUE(p);
    std::string url = waitServing(*p);
    EXPECT_NE(url, stale);
    EXPECT_EQ(url.rfind("http://127.0.0.1:", 0), 0u);
    ::kill(p->pid(), SIGINT);
    auto code = p->waitFor(10s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
  }
}

TEST_F(AppProcessTest, QuitRouteRepliesAndEndsTheProcess) {
  auto p = start({"quillnet://connect?token=deep%2Dlinked"});
  ASSERT_TRUE(p);
  std::string url = waitServing(*p);
  ASSERT_FALSE(url.empty());
  httplib::Client c(url);
  auto state = c.Get("/api/state");
  ASSERT_TRUE(state);
  auto snap = nlohmann::json::parse(state->body);
  EXPECT_EQ(snap["token"], "deep-linked");
  EXPECT_NE(readFile(data / "state.json").value_or("").find("\"token\": \"deep-linked\""),
            std::string::npos);
  std::string csrf = snap["csrf"];

  auto refused = c.Post("/api/quit", httplib::Headers{{"X-CSRF-Token", csrf + "0"}}, "", "");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_TRUE(p->running());

  auto res = c.Post("/api/quit", httplib::Headers{{"X-CSRF-Token", csrf}}, "", "");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"ok":true})");
  auto code = p->waitFor(10s);
  ASSERT_TRUE(code.has_value()) << "process did not end after quit";
  EXPECT_EQ(*code, 0);
  EXPECT_FALSE(fs::exists(data / "ui_url.txt"));
}

TEST_F(AppProcessTest, BadSettingsFileKeepsDefaultsAndSaysWhy) {
  ASSERT_TRUE(writeFileAtomic(root / "settings.json", "{broken"));
  setenv("QUILLNET_SETTINGS", (root / "settings.json").c_str(), 1);
  auto p = start();
  ASSERT_TRUE(p);
  std::string url = waitServing(*p);
  ASSERT_FALSE(url.empty());
  ::kill(p->pid(), SIGTERM);
  ASSERT_TRUE(p->waitFor(10s).has_value());
  EXPECT_NE(p->stderrTail().find("QUILLNET_SETTINGS"), std::string::npos) << p->stderrTail();
}
