// The real program, started as a process: single instance, hand-over, deep links and the
// orderly ways out.
#include <gtest/gtest.h>

#include <httplib.h>
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <thread>

#include "fixtures/file_modes.h"
#include "fixtures/program_client.h"
#include "fixtures/scoped_env.h"
#include "fixtures/standin_commands.h"
#include "fixtures/temp_dir.h"
#include "util/files.h"
#include "util/page_address.h"
#include "util/process.h"

using namespace quillnet;
using namespace quillnet::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Asks the instance serving `url` to stop in order: on Linux with `signal`, as the system
// sends it. Windows has no signals, and its console CTRL_BREAK (Process::interrupt) never
// reaches a child under Wine, where these tests run: there the quit route asks instead.
void stopInOrder([[maybe_unused]] Process& p, [[maybe_unused]] const std::string& url,
                 [[maybe_unused]] int signal) {
#ifdef _WIN32
  auto client = programClient(url);
  httplib::Client& c = *client;
  auto state = c.Get("/api/state");
  ASSERT_TRUE(state) << "no state from " << url;
  const std::string csrf = nlohmann::json::parse(state->body)["csrf"];
  auto res = c.Post("/api/quit", httplib::Headers{{"X-CSRF-Token", csrf}}, "", "");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
#else
  ::kill(p.pid(), signal);
#endif
}

struct AppProcessTest : ::testing::Test {
  fs::path root, data, bin, log;
  std::vector<std::unique_ptr<ScopedEnv>> env;
  std::vector<std::unique_ptr<Process>> processes;  // every one started, kept to the end

  void SetUp() override {
    root = makeTempDir("quillnet-proc");
    ASSERT_FALSE(root.empty());
    bin = root / "bin";
    log = root / "standin.log";
    fs::create_directories(bin);
    // Only stand-ins on PATH: opening a window just records its arguments. On Windows the
    // program also reads the registry at start (a leftover system proxy) and runs the tray
    // helper, so those get stand-ins too and nothing of the machine is touched.
#ifdef _WIN32
    installStandins(bin, {"msedge", "reg", "powershell"});
    // The data folder is under LOCALAPPDATA there; a child started by a Windows program
    // (this one) inherits it, also under Wine.
    data = root / "data" / "Quillnet";
    setEnvFor("LOCALAPPDATA", (root / "data").string());
    setEnvFor("QUILLNET_STANDIN_REG", (root / "reg").string());
#else
    installStandins(bin, {"chromium"});
    data = root / "data" / "quillnet";
    setEnvFor("XDG_DATA_HOME", (root / "data").string());
    setEnvFor("LOCALAPPDATA", std::nullopt);
#endif
    setEnvFor("PATH", bin.string());
    setEnvFor("QUILLNET_STANDIN_LOG", log.string());
    setEnvFor("QUILLNET_SETTINGS", std::nullopt);
  }
  void TearDown() override {
    // A failed case may leave its instance running; nothing is left for the next one.
    for (const auto& p : processes) {
      if (p->running()) p->kill();
      p->waitFor(10s);
    }
    env.clear();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  void setEnvFor(const std::string& name, const std::optional<std::string>& value) {
    env.push_back(std::make_unique<ScopedEnv>(name, value));
  }

  Process* start(std::vector<std::string> args = {}) {
    args.insert(args.begin(), QUILLNET_BINARY);
    ProcessOptions o;
    o.argv = args;
    o.captureStderr = true;
#ifdef _WIN32
    markerBeforeStart = markerWritten();
#endif
    auto p = Process::start(o);
    EXPECT_TRUE(p.has_value()) << p.error().message();
    if (!p) return nullptr;
    processes.push_back(std::move(*p));
    return processes.back().get();
  }

  std::string marker() {
    return readFile(data / "ui_url.txt").value_or("");
  }

#ifdef _WIN32
  // When the marker was last written, found without opening it; nullopt while there is
  // none. (The C runtime's stat counts whole seconds only.)
  std::optional<uint64_t> markerWritten() {
    WIN32_FILE_ATTRIBUTE_DATA attributes{};
    if (!::GetFileAttributesExW((data / "ui_url.txt").c_str(), GetFileExInfoStandard,
                                &attributes)) {
      return std::nullopt;
    }
    return (uint64_t{attributes.ftLastWriteTime.dwHighDateTime} << 32) |
           attributes.ftLastWriteTime.dwLowDateTime;
  }
  std::optional<uint64_t> markerBeforeStart;
#endif

  // Waits until the marker names a server that answers "/api/state".
  std::string waitServing(Process& p) {
    for (int i = 0; i < 200; ++i) {
#ifdef _WIN32
      // Windows cannot replace a file that another process has open: a read just as the
      // program writes its marker makes that write fail. Read it once it is written anew.
      if (markerWritten() == markerBeforeStart) {
        if (!p.running()) break;
        std::this_thread::sleep_for(50ms);
        continue;
      }
#endif
      std::string url = marker();
      if (!url.empty() && url != "http://127.0.0.1:1") {
        if (auto r = programClient(url)->Get("/api/state"); r && r->status == 200) return url;
      }
      if (!p.running()) break;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "instance never served; stderr: " << p.stderrTail();
    return {};
  }

  int portOf(const std::string& url) {
    const std::string base = splitPageAddress(url).base;
    return std::stoi(base.substr(base.rfind(':') + 1));
  }
};

}  // namespace

TEST_F(AppProcessTest, SecondStartHandsOverAndSignalStopsInOrder) {
  auto first = start();
  ASSERT_TRUE(first);
  std::string url = waitServing(*first);
  ASSERT_FALSE(url.empty());
  EXPECT_EQ(url.rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_EQ(modeOf(data / "ui_url.txt"), kOwnerOnlyFile);
  EXPECT_TRUE(fs::exists(data / "device_hwid.txt"));
  // The marker carries the run's access key, which the server asks of every caller.
  const PageAddress address = splitPageAddress(url);
  EXPECT_EQ(url, address.base + "/?k=" + address.key);
  EXPECT_EQ(address.key.size(), 32u);
  EXPECT_EQ(address.key.find_first_not_of("0123456789abcdef"), std::string::npos) << url;
  httplib::Client bare(address.base);
  for (const char* path : {"/", "/api/state"}) {
    auto refused = bare.Get(path);
    ASSERT_TRUE(refused) << path;
    EXPECT_EQ(refused->status, 403) << path;
  }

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

  stopInOrder(*first, url, SIGTERM);
  auto exit = first->waitFor(10s);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(*exit, 0) << first->stderrTail();
  EXPECT_FALSE(fs::exists(data / "ui_url.txt"));
  auto c = programClient(url);
  c->set_connection_timeout(1, 0);
  EXPECT_FALSE(c->Get("/api/state")) << "server still answers after exit";
}

TEST_F(AppProcessTest, StaleOrForeignMarkersAreOverwritten) {
  std::set<std::string> keys;
  for (const char* stale : {"http://127.0.0.1:1", "http://localhost:1", "garbage"}) {
    ASSERT_TRUE(writeFileAtomic(data / "ui_url.txt", stale));
    auto p = start();
    ASSERT_TRUE(p);
    std::string url = waitServing(*p);
    EXPECT_NE(url, stale);
    EXPECT_EQ(url.rfind("http://127.0.0.1:", 0), 0u);
    EXPECT_TRUE(keys.insert(splitPageAddress(url).key).second) << "a key used twice: " << url;
    stopInOrder(*p, url, SIGINT);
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
  auto client = programClient(url);
  httplib::Client& c = *client;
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
  setEnv("QUILLNET_SETTINGS", (root / "settings.json").string());
  auto p = start();
  ASSERT_TRUE(p);
  std::string url = waitServing(*p);
  ASSERT_FALSE(url.empty());
  stopInOrder(*p, url, SIGTERM);
  ASSERT_TRUE(p->waitFor(10s).has_value());
  EXPECT_NE(p->stderrTail().find("QUILLNET_SETTINGS"), std::string::npos) << p->stderrTail();
}
