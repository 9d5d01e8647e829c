// The built program, driven from outside over its control API as the page drives it: the
// fake service as a program of its own, the stand-in core (or Debian's v2ray dressed as
// Xray) found beside a copy of the program, and a data folder of the test's own. Cores
// take the fixed local ports, so these tests never run alongside another that does.

#include <gtest/gtest.h>

#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/local_ports.h"
#include "fixtures/eventually.h"
#include "fixtures/program_client.h"
#include "fixtures/program_settings.h"
#include "fixtures/sample_profile.h"
#include "fixtures/scoped_env.h"
#include "fixtures/standin_core/standin_process.h"
#include "fixtures/temp_dir.h"
#include "fixtures/test_http_server.h"
#include "tunnel/core_record.h"
#include "util/files.h"
#include "util/process.h"

using namespace quillnet;
using namespace quillnet::test;
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

const std::string kToken = "e2e-token";
const std::string kConfigPath = "/api/app/config/" + kToken;

using test::eventually;

// The same file under another name: a hard link where the file system allows one (cheap,
// and the kernel still reports the new name as the running program's path), else a copy.
void placeAs(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_hard_link(from, to, ec);
  if (ec) fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// One programmed reply of the fake service program.
struct Reply {
  int status = 200;
  std::string body;
  bool silent = false;
};

// quillnet-fake-service, started with a reply file of the test's own.
class ServiceProgram {
 public:
  explicit ServiceProgram(fs::path dir) : dir_(std::move(dir)) { fs::create_directories(dir_); }
  ~ServiceProgram() { stop(); }

  // Starts it and waits for its port; false when it did not come up.
  bool start() {
    writeReplies();
    fs::remove(dir_ / "port");
    ProcessOptions o;
    o.argv = {QUILLNET_FAKE_SERVICE,
              "--replies",
              (dir_ / "replies.json").string(),
              "--log",
              (dir_ / "requests.log").string(),
              "--port-file",
              (dir_ / "port").string()};
    o.killWithParent = true;
    o.captureStderr = true;
    auto p = Process::start(o);
    if (!p) return false;
    process_ = std::move(*p);
    return eventually([&] {
      auto text = readFile(dir_ / "port");
      if (text && !text->empty()) port_ = std::stoi(*text);
      return port_ > 0;
    });
  }
  void stop() {
    if (!process_) return;
    process_->kill();
    process_->waitFor(10s);
    process_.reset();
    port_ = 0;
  }

  void on(const std::string& path, const Reply& r) {
    replies_[path] = {{"status", r.status}, {"body", r.body}, {"silent", r.silent}};
    writeReplies();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Every request so far, in order.
  std::vector<json> requests() const {
    std::vector<json> out;
    std::ifstream in(dir_ / "requests.log");
    for (std::string line; std::getline(in, line);) {
      json r = json::parse(line, nullptr, false);
      if (!r.is_discarded()) out.push_back(std::move(r));
    }
    return out;
  }
  bool sawTarget(const std::string& path, const std::string& fragment) const {
    for (const auto& r : requests()) {
      if (r["path"].get<std::string>().rfind(path, 0) == 0 &&
          r["target"].get<std::string>().find(fragment) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

 private:
  void writeReplies() { ASSERT_TRUE(writeFileAtomic(dir_ / "replies.json", replies_.dump())); }
  fs::path dir_;
  json replies_ = json::object();
  std::unique_ptr<Process> process_;
  int port_ = 0;
};

// Processes whose executable is one of `programs` (absolute paths).
std::vector<int> processesRunning(const std::set<std::string>& programs) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code linkError;
    const fs::path exe = fs::read_symlink(entry.path() / "exe", linkError);
    if (!linkError && programs.count(exe.string()) != 0) out.push_back(std::stoi(name));
  }
  return out;
}

struct ProgramE2ETest : ::testing::Test {
  fs::path root, appDir, data, settingsFile;
  std::unique_ptr<ServiceProgram> service;
  std::unique_ptr<Process> app;
  std::string url, csrf;
  // Extra environment of the program (and so of the cores it starts).
  std::vector<std::pair<std::string, std::optional<std::string>>> appEnv;

  void SetUp() override {
    // A run of these tests from another build folder may hold the fixed ports a while.
    // The core that the test before started closes its counters' port last.
    ASSERT_TRUE(eventually(
        [] { return !acceptsConnections(kProxyPort) && !acceptsConnections(kCoreControlPort); },
        60s))
        << "another program holds 127.0.0.1:" << kProxyPort << " or :" << kCoreControlPort;
    root = makeTempDir("quillnet-e2e");
    ASSERT_FALSE(root.empty());
    appDir = root / "app";
    data = root / "xdg" / "quillnet";
    settingsFile = root / "settings.json";
    fs::create_directories(appDir);
    fs::create_directories(root / "home");
    fs::create_directories(root / "path");
    // Provisioning takes a core found beside the program before anything else.
    placeAs(QUILLNET_BINARY, appDir / "quillnet");
    placeAs(standinCoreProgram(), appDir / "sing-box");
    placeAs(standinCoreProgram(), appDir / "xray");
    service = std::make_unique<ServiceProgram>(root / "service");
    ASSERT_TRUE(service->start());
    serveProfile(SampleProfile{});
    service->on("/api/app/ping", {200, "{}"});
    service->on("/generate_204", {204, ""});
  }

  void TearDown() override {
    if (app) {
      if (app->running() && !url.empty()) (void)quit();
      if (app->running()) app->kill();
      app->waitFor(10s);
    }
    // Whatever a failed case left running ends here, so the next case has the ports.
    for (int pid : coreProcesses()) ::kill(pid, SIGKILL);
    service.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  void serveProfile(const SampleProfile& p) { service->on(kConfigPath, {200, p.text()}); }

  std::set<std::string> corePrograms() const {
    return {(appDir / "sing-box").string(), (appDir / "xray").string()};
  }
  std::vector<int> coreProcesses() const { return processesRunning(corePrograms()); }

  // The settings file: every service address at the fake service (the four others refuse
  // at once), no window, and loops that stay quiet while a case runs.
  void writeSettings() {
    const std::string base = service->base();
    json s = test::quietProgramSettings(base);
    s["code_host_api"] = base;
    s["code_host_web"] = base;
    s["probe_url"] = base + "/generate_204";
    s["observatory_url"] = base + "/generate_204";
    s["intervals_ms"]["traffic_sample"] = 1000;
    ASSERT_TRUE(writeFileAtomic(settingsFile, s.dump()));
  }

  // Starts the program with the data folder, settings and environment of this case and
  // waits until it serves its page.
  void startApp() {
    writeSettings();
    std::vector<std::unique_ptr<ScopedEnv>> env;
    auto set = [&](const std::string& name, const std::optional<std::string>& value) {
      env.push_back(std::make_unique<ScopedEnv>(name, value));
    };
    set("HOME", (root / "home").string());
    set("XDG_DATA_HOME", (root / "xdg").string());
    set("LOCALAPPDATA", std::nullopt);
    set("PATH", (root / "path").string());  // no sing-box there: only the copies beside it
    set("QUILLNET_SETTINGS", settingsFile.string());
    for (const char* proxyVar : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY",
                                 "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"}) {
      set(proxyVar, std::nullopt);
    }
    for (const auto& [name, value] : appEnv) set(name, value);
    ProcessOptions o;
    o.argv = {(appDir / "quillnet").string()};
    o.captureStderr = true;
    o.stderrTailBytes = 16384;
    o.killWithParent = true;
    auto p = Process::start(o);
    while (!env.empty()) env.pop_back();  // the last one set is restored first
    ASSERT_TRUE(p) << p.error().message();
    app = std::move(*p);

    url.clear();
    ASSERT_TRUE(eventually([&] {
      std::string marker = readFile(data / "ui_url.txt").value_or("");
      if (marker.empty()) return !app->running();
      auto r = test::programClient(marker)->Get("/api/state");
      if (!r || r->status != 200) return false;
      const json snap = json::parse(r->body, nullptr, false);
      if (!snap.is_object() || !snap.contains("csrf")) return false;
      url = marker;
      csrf = snap["csrf"];
      return true;
    })) << "the program never served";
    ASSERT_FALSE(url.empty()) << "the program ended: " << app->waitFor(1s).value_or(-1) << "\n"
                              << app->stderrTail();
  }

  std::unique_ptr<httplib::Client> client() const {
    auto c = test::programClient(url);
    c->set_read_timeout(120, 0);
    c->set_connection_timeout(5, 0);
    return c;
  }

  json state() const {
    auto r = client()->Get("/api/state");
    json snap = r && r->status == 200 ? json::parse(r->body, nullptr, false) : json();
    if (!snap.is_object()) {
      ADD_FAILURE() << "GET /api/state failed";
      return json::object();
    }
    return snap;
  }

  // POSTs as the page does and returns the snapshot of the reply.
  json post(const std::string& path, const json& body = json::object()) const {
    auto r = client()->Post(path, httplib::Headers{{"X-CSRF-Token", csrf}}, body.dump(),
                            "application/json");
    if (!r || r->status != 200) {
      ADD_FAILURE() << "POST " << path
                    << " failed: " << (r ? std::to_string(r->status) + " " + r->body : "no reply");
      return json::object();
    }
    json snap = json::parse(r->body, nullptr, false);
    if (!snap.is_object()) {
      ADD_FAILURE() << "POST " << path << ": not a snapshot: " << r->body.substr(0, 200);
      return json::object();
    }
    return snap;
  }

  json connect(const std::string& token = kToken, bool familySafe = false) const {
    return post("/api/connect",
                {{"token", token}, {"family_safe", familySafe}, {"adblock", false}});
  }

  // Asks the program to quit; true when it ended within `limit`.
  bool quit(std::chrono::seconds limit = 15s) {
    auto c = client();
    (void)c->Post("/api/quit", httplib::Headers{{"X-CSRF-Token", csrf}}, "", "");
    return app->waitFor(limit).has_value();
  }

  static bool proxyPortOpen() { return acceptsConnections(kProxyPort); }
  int recordedCorePid() const {
    auto r = loadCoreRecord(data.string());
    return r ? r->pid : 0;
  }
};

// ---- connecting and disconnecting --------------------------------------------------------

TEST_F(ProgramE2ETest, ConnectRunsTheBuiltConfigurationAndDisconnectClosesThePort) {
  ASSERT_NO_FATAL_FAILURE(startApp());
  json snap = connect(kToken, true);
  EXPECT_EQ(snap["running"], true) << snap["error"];
  EXPECT_EQ(snap["error"], "");
  EXPECT_TRUE(service->sawTarget(kConfigPath, "family_safe=1"));
  EXPECT_TRUE(proxyPortOpen());

  // Exactly what the support tool plans and builds for this profile, these saved settings
  // and these build settings.
  ASSERT_TRUE(writeFileAtomic(root / "profile.json", SampleProfile{}.text()));
  ScopedEnv settings("QUILLNET_SETTINGS", settingsFile.string());
  auto want = runCommand({QUILLNET_TOOL, "singbox-config", (root / "profile.json").string(),
                          "--state", (data / kStateFile).string()},
                         30s);
  ASSERT_TRUE(want) << want.error().message();
  ASSERT_EQ(want->exitCode, 0) << want->errTail;
  EXPECT_EQ(readFile(data / kRuntimeConfigFile, 1 << 22).value_or(""), want->out);

  // The core is the stand-in beside the program, and traffic passes through it.
  const int pid = recordedCorePid();
  EXPECT_EQ(coreProcesses(), std::vector<int>{pid});
  {
    httplib::Client c(service->base());
    c.set_proxy("127.0.0.1", kProxyPort);
    auto r = c.Get("/generate_204");
    ASSERT_TRUE(r) << "no reply through the proxy port";
    EXPECT_EQ(r->status, 204);
  }

  snap = post("/api/disconnect");
  EXPECT_EQ(snap["running"], false);
  EXPECT_FALSE(proxyPortOpen());
  EXPECT_TRUE(coreProcesses().empty());
  EXPECT_FALSE(fs::exists(data / kCoreRecordFile));
  EXPECT_EQ(snap["token"], kToken) << "a disconnect keeps the settings";
}

TEST_F(ProgramE2ETest, RefusedConnectsSayWhyInTheUsersWords) {
  struct Case {
    const char* name;
    std::string token;
    Reply reply;
    std::string want;
  };
  const Case cases[] = {
      {"no token", "   ", {200, SampleProfile{}.text()}, "Укажите ссылку подписки или токен"},
      {"device limit",
       kToken,
       {403, R"({"error":"device_limit_exceeded","limit":3})"},
       "Превышен лимит устройств (3). Отвяжите лишнее устройство в "
       "«⚙️ "
       "Настройки»."},
      {"404 with its own text",
       kToken,
       {404, R"({"error":"подписка не найдена"})"},
       "подписка не найдена"},
      {"404 without", kToken, {404, "{}"}, "сервер вернул HTTP 404"},
  };
  ASSERT_NO_FATAL_FAILURE(startApp());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service->on(kConfigPath, c.reply);
    const json snap = connect(c.token);
    EXPECT_EQ(snap["error"], c.want);
    EXPECT_EQ(snap["running"], false);
    EXPECT_FALSE(proxyPortOpen());
    EXPECT_EQ(state()["error"], c.want) << "the page's next poll shows it too";
  }
  EXPECT_TRUE(coreProcesses().empty());
}

TEST_F(ProgramE2ETest, EveryHostDownConnectsFromTheOfflineCopyOnlyWhenThereIsOne) {
  // Nothing answers and nothing was fetched before.
  ASSERT_NO_FATAL_FAILURE(startApp());
  service->stop();
  json snap = connect();
  EXPECT_EQ(snap["running"], false);
  EXPECT_EQ(snap["error"].get<std::string>().rfind("Ошибка соединения с сервером: ", 0), 0u)
      << snap["error"];
  ASSERT_TRUE(quit());

  // One good fetch leaves the offline copy; with every host down again, it starts the core.
  ASSERT_TRUE(service->start());
  serveProfile(SampleProfile{});
  ASSERT_NO_FATAL_FAILURE(startApp());
  ASSERT_EQ(connect()["running"], true);
  EXPECT_TRUE(fs::exists(data / kCachedProfileFile));
  post("/api/disconnect");
  service->stop();
  snap = connect();
  EXPECT_EQ(snap["error"], "");
  EXPECT_EQ(snap["running"], true);
  EXPECT_EQ(snap["profile"]["from_cache"], true);
  EXPECT_TRUE(proxyPortOpen());
}

// ---- fallbacks ----------------------------------------------------------------------------

TEST_F(ProgramE2ETest, TunRefusedFallsBackToTheSystemProxyWithANote) {
  appEnv = {{"QUILLNET_STANDIN_REFUSE_TUN", "1"}};
  ASSERT_NO_FATAL_FAILURE(startApp());
  ASSERT_EQ(connect()["running"], true);
  const json snap = post("/api/tun", {{"tun_mode", true}});
  EXPECT_EQ(snap["running"], true) << snap["error"];
  EXPECT_EQ(snap["error"], "");
  EXPECT_EQ(snap["note"], "TUN требует прав администратора — запущен системный прокси");
  EXPECT_EQ(snap["tun_mode"], true) << "the next connect tries TUN again";
  EXPECT_TRUE(proxyPortOpen());
  const std::string config = readFile(data / kRuntimeConfigFile, 1 << 22).value_or("");
  EXPECT_EQ(config.find("\"tun\""), std::string::npos) << "the running core has no TUN inbound";
}

TEST_F(ProgramE2ETest, XrayFailingFallsBackToSingbox) {
  appEnv = {{"QUILLNET_STANDIN_REFUSE_XRAY", "1"}};
  SampleProfile p;
  p.xrayTags = {"x-nl", "x-de"};
  serveProfile(p);
  ASSERT_NO_FATAL_FAILURE(startApp());
  EXPECT_EQ(post("/api/core", {{"core", "xray"}})["core"], "xray");
  const json snap = connect();
  EXPECT_EQ(snap["running"], true) << snap["error"];
  EXPECT_EQ(snap["error"], "");
  EXPECT_EQ(snap["core"], "xray") << "the choice stays for the next connect";
  const std::string config = readFile(data / kRuntimeConfigFile, 1 << 22).value_or("");
  EXPECT_NE(config.find("\"listen_port\""), std::string::npos) << "sing-box's form runs";
  EXPECT_TRUE(eventually([&] { return service->sawTarget("/api/app/ping", "xray_fallback"); }))
      << "the service hears of the fallback";
}

// ---- pause and live switches ----------------------------------------------------------------

TEST_F(ProgramE2ETest, PauseStopsTheTunnelAndPauseZeroConnectsAgain) {
  ASSERT_NO_FATAL_FAILURE(startApp());
  ASSERT_EQ(connect()["running"], true);
  json snap = post("/api/pause", {{"minutes", 5}});
  EXPECT_GT(snap["paused_until"].get<int64_t>(), 0);
  EXPECT_EQ(snap["running"], false);
  EXPECT_FALSE(proxyPortOpen());

  snap = post("/api/pause", {{"minutes", 0}});
  EXPECT_EQ(snap["paused_until"], 0);
  EXPECT_TRUE(eventually([&] { return state()["running"] == true; }));
  EXPECT_TRUE(proxyPortOpen());
}

TEST_F(ProgramE2ETest, RotateIpSwitchesTheRunningCoreLive) {
  ASSERT_NO_FATAL_FAILURE(startApp());
  ASSERT_EQ(connect()["running"], true);
  const int pid = recordedCorePid();
  ASSERT_GT(pid, 0);

  std::set<std::string> seen;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const json snap = post("/api/rotate-ip");
    const std::string server = snap["selected_server"];
    EXPECT_FALSE(server.empty());
    EXPECT_TRUE(seen.insert(server).second) << "each rotation moves to another server";
    EXPECT_EQ(snap["note"].get<std::string>().rfind("🔄 Выходной IP изменён: ", 0), 0u)
        << snap["note"];
    EXPECT_EQ(snap["running"], true);
    // Same core process, now routing through the new server.
    EXPECT_EQ(recordedCorePid(), pid);
    EXPECT_EQ(coreProcesses(), std::vector<int>{pid});
    httplib::Client control("127.0.0.1", kCoreControlPort);
    auto selector = control.Get("/proxies/Quillnet");
    ASSERT_TRUE(selector);
    EXPECT_EQ(json::parse(selector->body)["now"], server);
  }
}

// ---- quitting -------------------------------------------------------------------------------

TEST_F(ProgramE2ETest, QuitDuringASlowFirstCoreDownloadEndsTheProcess) {
  // No core anywhere: the first connect downloads one, and the mirror never answers.
  fs::remove(appDir / "sing-box");
  fs::remove(appDir / "xray");
  service->on("/download/core/*", {200, "", true});
  ASSERT_NO_FATAL_FAILURE(startApp());

  std::thread connecting([this] {
    auto c = client();
    (void)c->Post("/api/connect", httplib::Headers{{"X-CSRF-Token", csrf}},
                  json{{"token", kToken}}.dump(), "application/json");
  });
  EXPECT_TRUE(eventually([&] { return service->sawTarget("/download/core/", ""); }))
      << "the download never started";
  EXPECT_TRUE(quit(20s)) << "still running after quit";
  connecting.join();  // its connection ends with the process at the latest
  EXPECT_FALSE(fs::exists(data / kUiUrlFile));
}

TEST_F(ProgramE2ETest, ConcurrentRequestsLeaveOneCoreAndATruthfulState) {
  ASSERT_NO_FATAL_FAILURE(startApp());
  ASSERT_EQ(connect()["running"], true);

  std::atomic<int> failures{0};
  const auto until = std::chrono::steady_clock::now() + 4s;
  std::vector<std::thread> threads;
  for (unsigned seed = 1; seed <= 6; ++seed) {
    threads.emplace_back([&, seed] {
      std::mt19937 rng(seed);
      auto c = client();
      const httplib::Headers h{{"X-CSRF-Token", csrf}};
      while (std::chrono::steady_clock::now() < until) {
        json body;
        std::string path;
        switch (rng() % 4) {
          case 0:
            path = "/api/connect";
            body = {{"token", kToken}};
            break;
          case 1:
            path = "/api/disconnect";
            break;
          case 2:
            path = "/api/tun";
            body = {{"tun_mode", rng() % 2 == 0}};
            break;
          default:
            path = "/api/split";
            body = {{"domains", {"example.com", "example.org"}},
                    {"mode", rng() % 2 == 0 ? "include" : "exclude"}};
        }
        auto r = c->Post(path, h, body.dump(), "application/json");
        if (!r || r->status != 200) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0) << "every request gets its reply";

  const auto cores = coreProcesses();
  EXPECT_LE(cores.size(), 1u);
  const bool running = state()["running"];
  EXPECT_EQ(running, proxyPortOpen()) << "the state says what the port does";
  EXPECT_EQ(cores.size(), running ? 1u : 0u);
  if (running && cores.size() == 1) {
    EXPECT_EQ(recordedCorePid(), cores.front());
  }

  ASSERT_TRUE(quit());
  EXPECT_EQ(app->waitFor(0ms), 0) << app->stderrTail();
  EXPECT_TRUE(eventually([&] { return coreProcesses().empty(); }, 5s))
      << "a core outlived the program";
  EXPECT_FALSE(proxyPortOpen());
}

// ---- a real core ----------------------------------------------------------------------------

#ifdef QUILLNET_V2RAY_CORE
constexpr const char* kV2ray = "/usr/bin/v2ray";

TEST_F(ProgramE2ETest, RealCoreCarriesTrafficThroughAServer) {
  if (!fs::exists(kV2ray)) {
    GTEST_SKIP() << "Debian's v2ray is not installed (scripts/install-deps.sh installs it)";
  }
  // The destination: a local web server that only the VPN server knows how to reach. The
  // client asks for a name that resolves nowhere; the server's "freedom" outbound sends
  // every connection here, so an answer proves the request went through the server.
  TestHttpServer destination;
  destination.server().Get("/hello", [&](const httplib::Request& req, httplib::Response& res) {
    destination.record(req);
    res.set_content("through the tunnel", "text/plain");
  });
  ASSERT_TRUE(destination.start());

  // The VPN server: a second v2ray with a vmess inbound.
  const std::string uuid = "5783a3e7-e373-51cd-8642-c83782b807c5";
  const int serverPort = freeLoopbackPort();
  const json serverConfig = {
      {"log", {{"loglevel", "warning"}}},
      {"inbounds",
       {{{"listen", "127.0.0.1"},
         {"port", serverPort},
         {"protocol", "vmess"},
         {"settings", {{"clients", {{{"id", uuid}, {"alterId", 0}}}}}}}}},
      {"outbounds",
       {{{"protocol", "freedom"},
         {"settings", {{"redirect", "127.0.0.1:" + std::to_string(destination.port())}}}}}}};
  ASSERT_TRUE(writeFileAtomic(root / "server.json", serverConfig.dump()));
  ProcessOptions so;
  so.argv = {kV2ray, "-config", (root / "server.json").string()};
  so.captureStdout = true;
  so.killWithParent = true;
  auto server = Process::start(so);
  ASSERT_TRUE(server) << server.error().message();
  struct Ender {
    Process& p;
    ~Ender() {
      p.kill();
      p.waitFor(10s);
    }
  } ender{**server};
  ASSERT_TRUE(eventually([&] { return acceptsConnections(serverPort) || !(*server)->running(); }));
  ASSERT_TRUE((*server)->running()) << (*server)->stdoutText();

  // The profile's Xray server is that v2ray; "xray" beside the program is v2ray too.
  fs::remove(appDir / "xray");
  placeAs(QUILLNET_V2RAY_CORE, appDir / "xray");
  appEnv = {{"QUILLNET_V2RAY", kV2ray}};
  json profile = SampleProfile{}.json();
  profile["xray_outbounds"] =
      json::array({{{"tag", "e2e-server"},
                    {"protocol", "vmess"},
                    {"settings",
                     {{"vnext",
                       {{{"address", "127.0.0.1"},
                         {"port", serverPort},
                         {"users", {{{"id", uuid}, {"alterId", 0}, {"security", "auto"}}}}}}}}}}});
  service->on(kConfigPath, {200, profile.dump()});
  ASSERT_NO_FATAL_FAILURE(startApp());
  EXPECT_EQ(post("/api/core", {{"core", "xray"}})["core"], "xray");
  const json snap = connect();
  ASSERT_EQ(snap["running"], true) << snap["error"] << "\n" << app->stderrTail();
  EXPECT_EQ(snap["active_core"], "xray");
  EXPECT_NE(readFile(data / kRuntimeConfigFile, 1 << 22).value_or("").find("\"vnext\""),
            std::string::npos)
      << "the running configuration is Xray's form";

  // The program calls a core up once it outlives its start window; v2ray, reading its rule
  // data first, may take its ports a moment later on a busy machine.
  ASSERT_TRUE(eventually([] { return proxyPortOpen(); }))
      << "the core never took its port; the state: " << state().dump() << "\n"
      << app->stderrTail();
  httplib::Client c("e2e-destination.test", 80);
  c.set_proxy("127.0.0.1", kProxyPort);
  c.set_read_timeout(15, 0);
  auto r = c.Get("/hello");
  ASSERT_TRUE(r) << "no reply through the proxy port";
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "through the tunnel");
  ASSERT_EQ(destination.seen().size(), 1u);
  EXPECT_EQ(destination.seen()[0].header("Host").rfind("e2e-destination.test", 0), 0u)
      << destination.seen()[0].header("Host");

  // The traffic block counts what went through the server, from the core's own counters.
  json traffic;
  EXPECT_TRUE(eventually([&] {
    traffic = state()["traffic"];
    return traffic.value("alive", false) && traffic.value("up", 0) > 0 &&
           traffic.value("down", 0) > 0;
  })) << traffic
      << "\n"
      << app->stderrTail();

  EXPECT_EQ(post("/api/disconnect")["running"], false);
  EXPECT_FALSE(proxyPortOpen());
}
#endif

}  // namespace
