// The real program, started as a process: single instance, hand-over, deep links and the
// orderly ways out.
#include <gtest/gtest.h>

#include <httplib.h>
#ifdef _WIN32
#include <windows.h>
#endif
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "core/local_ports.h"
#include "fixtures/fake_service.h"
#include "fixtures/file_modes.h"
#include "fixtures/program_client.h"
#include "fixtures/program_settings.h"
#include "fixtures/scoped_env.h"
#include "fixtures/standin_commands.h"
#include "fixtures/standin_core/standin_process.h"
#include "fixtures/temp_dir.h"
#include "fixtures/test_http_server.h"
#include "platform/web_url.h"
#include "tunnel/core_record.h"
#include "util/files.h"
#include "util/instance_lock.h"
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
#ifndef _WIN32
    o.captureStdout = true;  // the Windows program has no console to print to
#endif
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

  // The page address without its access key ("http://127.0.0.1:PORT"), and the header
  // that carries the key for a client without the page's cookie.
  static std::string baseOf(const std::string& url) {
    return url.substr(0, url.find("/?k="));
  }
  static httplib::Headers keyHeaders(const std::string& url) {
    const size_t at = url.find("/?k=");
    if (at == std::string::npos) return {};
    return {{"X-Quillnet-Key", url.substr(at + 4)}};
  }

  // The run's request token, read from its state.
  std::string csrfOf(const std::string& url) {
    httplib::Client c(baseOf(url));
    auto state = c.Get("/api/state", keyHeaders(url));
    if (!state || state->status != 200) return {};
    return nlohmann::json::parse(state->body, nullptr, false).value("csrf", "");
  }
  httplib::Result post(const std::string& url, const std::string& path, const std::string& body,
                       const std::string& csrf) {
    httplib::Client c(baseOf(url));
    c.set_read_timeout(60, 0);
    httplib::Headers h = keyHeaders(url);
    h.emplace("X-CSRF-Token", csrf);
    return c.Post(path.c_str(), h, body, "application/json");
  }

  // The argument the browser gets to open the window on `url`: on Windows the address
  // itself; on Linux, where any account reads command lines, the launch page in the data
  // folder (which must then forward to `url`).
  std::string windowArgument(const std::string& url) {
#ifdef _WIN32
    return "--app=" + url;
#else
    (void)url;
    return "--app=" + fileUrl(data / "open.html");
#endif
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
#ifndef _WIN32
  EXPECT_EQ(second->stdoutText(), "Quillnet is already running at " + url + "\n")
      << "a start that hands over names the running instance and says nothing else";
#endif
  EXPECT_EQ(marker(), url);
  EXPECT_FALSE(fs::exists(data / "state.json"))
      << "a handed-over run must not act on its arguments";
  // Both runs opened the first instance's page in an app window. The browsers are not
  // waited for, so their log lines may land a moment later.
  auto windowsOpened = [&] {
    std::string opened = readFile(log).value_or("");
    size_t n = 0;
    const std::string window = windowArgument(url);
    for (size_t p = opened.find(window); p != std::string::npos; p = opened.find(window, p + 1)) {
      ++n;
    }
    return n;
  };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (windowsOpened() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(windowsOpened(), 2u);
#ifndef _WIN32
  // The launch page, readable by the user alone, holds the key; no command line does.
  EXPECT_EQ(modeOf(data / "open.html"), kOwnerOnlyFile);
  EXPECT_NE(readFile(data / "open.html").value_or("").find("url=" + url + "\""), std::string::npos);
  EXPECT_EQ(readFile(log).value_or("").find(address.key), std::string::npos)
      << "the key went on a command line";
#endif

  stopInOrder(*first, url, SIGTERM);
  auto exit = first->waitFor(10s);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(*exit, 0) << first->stderrTail();
#ifndef _WIN32
  // Started from a terminal, it said once, on a line of its own, where its page is (the
  // keyed address: the bare one is refused) and how to stop it. The Windows program has no
  // console to print to.
  const std::string printed = first->stdoutText();
  EXPECT_EQ(printed.rfind("Quillnet is running at " + url + " ", 0), 0u) << printed;
  EXPECT_NE(printed.find("Ctrl-C stops it"), std::string::npos) << printed;
  EXPECT_EQ(printed.find('\n'), printed.size() - 1) << "one line, printed once: " << printed;
#endif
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

// Launchers and double-clicks start the program twice at once: one of the two serves, the
// other hands over to it and ends.
TEST_F(AppProcessTest, TwoStartsAtOnceLeaveExactlyOneInstance) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Process* a = start();
    Process* b = start();
    ASSERT_TRUE(a && b);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (a->running() && b->running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(a->running(), b->running()) << "both still run, or both ended";
    Process* loser = a->running() ? b : a;
    Process* winner = a->running() ? a : b;
    auto code = loser->waitFor(10s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0) << loser->stderrTail();
    const std::string url = waitServing(*winner);
    ASSERT_FALSE(url.empty());
    EXPECT_TRUE(winner->running());
    stopInOrder(*winner, url, SIGTERM);
    auto exit = winner->waitFor(10s);
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(*exit, 0) << winner->stderrTail();
    EXPECT_FALSE(fs::exists(data / "ui_url.txt"));
  }
}

// A running instance that is slow to answer (a probe that times out) is still the running
// instance: a second start hands over to it once it answers, and touches nothing of its:
// not the system proxy it set, not its core, not its marker, not the settings.
TEST_F(AppProcessTest, SecondStartBesideASlowInstanceTouchesNothingOfIt) {
  // This test plays the running instance: it holds the instance lock and serves a state
  // that answers its key only, the first time after longer than a probe waits.
  fs::create_directories(data);
  auto held = InstanceLock::tryAcquire(data);
  ASSERT_TRUE(held && held->held());
  const std::string key = "0123456789abcdef0123456789abcdef";
  std::atomic<int> asked{0};
  TestHttpServer running;
  running.server().Get("/api/state", [&](const httplib::Request& req, httplib::Response& res) {
    if (++asked == 1) std::this_thread::sleep_for(1500ms);  // past the 800 ms probe
    res.status = req.get_header_value("X-Quillnet-Key") == key ? 200 : 403;
  });
  ASSERT_TRUE(running.start());
  const std::string url = running.url("/?k=" + key);
  ASSERT_TRUE(writeFileAtomic(data / "ui_url.txt", url));

#ifndef _WIN32
  // Its system proxy, pointing at the local proxy port, as GNOME keeps it.
  installStandins(bin, {"gsettings"});
  setEnvFor("QUILLNET_STANDIN_GSETTINGS", (root / "gsettings").string());
  setEnvFor("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
  const fs::path gs = root / "gsettings";
  fs::create_directories(gs);
  ASSERT_TRUE(writeFileAtomic(gs / "org.gnome.system.proxy@mode", "'manual'"));
  ASSERT_TRUE(writeFileAtomic(gs / "org.gnome.system.proxy.http@host", "'127.0.0.1'"));
  ASSERT_TRUE(writeFileAtomic(gs / "org.gnome.system.proxy.http@port", "20808"));
  // Its core, recorded in core.pid.
  const fs::path corePath = data / "sing-box";
  fs::copy_file(standinCoreProgram(), corePath);
  std::ofstream(data / "runtime_config.json") << R"({"inbounds": []})";
  ProcessOptions coreOptions;
  coreOptions.argv = {corePath.string(), "run", "-c", (data / "runtime_config.json").string()};
  coreOptions.killWithParent = true;
  auto core = Process::start(coreOptions);
  ASSERT_TRUE(core.has_value());
  ASSERT_TRUE(saveCoreRecord(data.string(), {(*core)->pid(), fs::canonical(corePath).string()}));
  const std::string record = readFile(data / kCoreRecordFile).value_or("");
#endif

  auto second = start({"quillnet://c?token=must-not-be-saved"});
  ASSERT_TRUE(second);
  // The hand-over is bounded well within this; a start that kept running has done its
  // damage by now, which the checks below show.
  auto code = second->waitFor(20s);
  EXPECT_TRUE(code.has_value()) << "the second start did not end";
  EXPECT_EQ(code.value_or(-1), 0) << second->stderrTail();
  EXPECT_GE(asked.load(), 2) << "the slow instance was not asked again";

  // It opened the running instance's window, on the address with its key. The browser is
  // not waited for, so its log line may land a moment after the start has ended.
  auto opened = [&] {
    return readFile(log).value_or("").find(windowArgument(url)) != std::string::npos;
  };
  for (const auto deadline = std::chrono::steady_clock::now() + 10s;
       !opened() && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(opened()) << "no window opened on " << url;
#ifndef _WIN32
  EXPECT_NE(readFile(data / "open.html").value_or("").find("url=" + url + "\""), std::string::npos);
#endif
  EXPECT_EQ(marker(), url);
  EXPECT_FALSE(fs::exists(data / "state.json"));
  EXPECT_FALSE(fs::exists(data / "device_hwid.txt"));
#ifndef _WIN32
  for (const auto& call : readStandinLog(log)) {
    EXPECT_FALSE(call.program == "gsettings" && !call.args.empty() && call.args[0] == "set")
        << "the system proxy was changed";
  }
  EXPECT_EQ(readFile(gs / "org.gnome.system.proxy@mode").value_or(""), "'manual'");
  EXPECT_TRUE((*core)->running()) << "the running instance's core was ended";
  EXPECT_EQ(readFile(data / kCoreRecordFile).value_or(""), record);
  (*core)->kill();
  (*core)->waitFor(10s);
#endif
}

// The marker is removed at exit only while it still names this instance: a program that
// ends late must not remove its successor's address.
TEST_F(AppProcessTest, ExitLeavesAMarkerThatNamesAnotherInstance) {
  auto p = start();
  ASSERT_TRUE(p);
  const std::string url = waitServing(*p);
  ASSERT_FALSE(url.empty());
  const std::string csrf = csrfOf(url);
  const std::string successor = "http://127.0.0.1:1/?k=00112233445566778899aabbccddeeff";
  ASSERT_TRUE(writeFileAtomic(data / "ui_url.txt", successor));
  stopInOrder(*p, url, SIGTERM);
  auto code = p->waitFor(10s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(marker(), successor);
}

// A quit (the route or a signal) does not wait for a connect that is still fetching its
// profile from a service that never answers: the flows' service calls are told to stop
// before the server waits for its handlers.
TEST_F(AppProcessTest, QuitDoesNotWaitForAConnectStillFetching) {
  FakeService service;
  FakeReply hang;
  hang.silent = true;
  service.on("/api/app/config/*", hang);
  const std::string base = service.base();
  const nlohmann::json settings = test::quietProgramSettings(base);
  ASSERT_TRUE(writeFileAtomic(root / "settings.json", settings.dump()));
  setEnvFor("QUILLNET_SETTINGS", (root / "settings.json").string());

  enum class Way { kRoute, kSignal };
  std::vector<Way> ways = {Way::kRoute};
#ifndef _WIN32
  ways.push_back(Way::kSignal);
#endif
  for (Way way : ways) {
    SCOPED_TRACE(way == Way::kRoute ? "quit route" : "SIGTERM");
    fs::remove(data / "state.json");  // no saved token: nothing fetches at start
    const size_t fetchesBefore = service.seen().size();
    auto p = start();
    ASSERT_TRUE(p);
    const std::string url = waitServing(*p);
    ASSERT_FALSE(url.empty());
    const std::string csrf = csrfOf(url);
    std::thread connect([&] { (void)post(url, "/api/connect", R"({"token":"hanging"})", csrf); });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (service.seen().size() == fetchesBefore && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(service.seen().size(), fetchesBefore) << "the connect never asked for its profile";

    if (way == Way::kRoute) {
      auto quit = post(url, "/api/quit", "", csrf);
      ASSERT_TRUE(quit);
      EXPECT_EQ(quit->status, 200);
    } else {
      stopInOrder(*p, url, SIGTERM);
    }
    // Well below the profile request's own time-out, which the quit used to wait out.
    auto code = p->waitFor(4s);
    EXPECT_TRUE(code.has_value()) << "the quit waited for the connect";
    if (!code) code = p->waitFor(60s);
    EXPECT_EQ(code.value_or(-1), 0) << p->stderrTail();
    connect.join();
  }
}
