// The application's connect flow and the connection routes' work, in-process: a fake
// service on loopback, the stand-in core, and the real application, controller and runner.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/desktop_app.h"
#include "core/connection_plan.h"
#include "core/server_catalogue.h"
#include "fixtures/eventually.h"
#include "fixtures/fake_service.h"
#include "fixtures/manual_clock.h"
#include "fixtures/sample_profile.h"
#include "fixtures/scoped_env.h"
#include "fixtures/standin_core/standin_process.h"
#include "fixtures/temp_dir.h"
#include "service/service_client.h"
#include "service/state_file.h"
#include "util/files.h"
#include "util/strings.h"

namespace quillnet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeReply;

// Under Wine a process takes longer to start than a core's start window: a stand-in that
// fails at once would be judged started.
#ifdef _WIN32
constexpr std::chrono::milliseconds kStartWindow{2000};
#else
constexpr std::chrono::milliseconds kStartWindow{250};
#endif

const std::string kToken = "tok123";
const std::string kConfigPath = "/api/app/config/" + kToken;

using test::eventually;

class AppFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::makeTempDir("appflow");
    ASSERT_FALSE(dir_.empty());
    settings_ = defaultSettings();
    settings_.endpoints = {service_.base(), "http://127.0.0.1:1", "http://127.0.0.1:2",
                           "http://127.0.0.1:3", "http://127.0.0.1:4"};
    settings_.openWindow = false;
    settings_.intervals.cacheRetry = 300ms;
    settings_.intervals.profileRefresh = 1h;
    client_ = std::make_unique<ServiceClient>(settings_, ServiceTimeouts{2s, 5s, 1s});
    serveProfile(test::SampleProfile{});
    service_.on("/api/app/ping", {200, "{}"});

    ControllerOptions o;
    o.runner.dataDir = dir_.string();
    o.runner.proxyStartWindow = kStartWindow;
    o.runner.tunStartWindow = kStartWindow;
    o.proxyPort = test::freeLoopbackPort();
    o.controlPort = test::freeLoopbackPort();
    o.trafficInterval = 100ms;
    o.ensureBinary = [](std::string_view, std::stop_token) {
      return Result<std::string>(test::standinCoreProgram());
    };
    proxyPort_ = o.proxyPort;
    controlPort_ = o.controlPort;
    controller_ = std::make_unique<ConnectionController>(o);
    make();
  }
  void TearDown() override {
    app_.reset();
    controller_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void make() {
    app_.reset();
    AppServices s;
    s.service = client_.get();
    s.controller = controller_.get();
    s.wifiName = [this] { return wifi_; };
    s.pauseMinute = 1s;
    s.clock = &clock_;
    // Far apart from the pauses' deadlines, which the tests look for on the clock.
    s.factsInterval = 1h;
    app_ = std::make_unique<desktopApp>(dir_.string(), "desk-0123456789abcdef",
                                        std::string(32, 'c'), settings_, s);
  }

  void serveProfile(const test::SampleProfile& p, int status = 200) {
    service_.on(kConfigPath, {status, p.text()});
  }

  AppData state() { return app_->state().get(); }
  bool running() { return controller_->status().running; }
  std::string runtimeConfig() {
    return readFile(dir_ / "runtime_config.json", 1 << 20).value_or("");
  }

  test::ManualClock clock_;  // the app's; outlives it
  fs::path dir_;
  test::FakeService service_;
  Settings settings_;
  std::unique_ptr<ServiceClient> client_;
  std::unique_ptr<ConnectionController> controller_;
  std::unique_ptr<desktopApp> app_;
  std::string wifi_;
  int proxyPort_ = 0;
  int controlPort_ = 0;
};

TEST_F(AppFlowTest, ConnectRunsTheCoreWithTheBuiltConfigurationAndPingsOnce) {
  app_->connection().connectNow("  " + kToken + "\n", true, false);
  AppData d = state();
  EXPECT_EQ(d.lastErr, "");
  ASSERT_TRUE(d.profile);
  EXPECT_TRUE(running());
  EXPECT_EQ(d.saved.Token, kToken);
  EXPECT_TRUE(d.saved.FamilySafe);
  EXPECT_TRUE(d.pingSent);
  EXPECT_TRUE(test::acceptsConnections(proxyPort_));
  // The family filter travels to the service as a query parameter.
  bool sawFamily = false;
  for (const auto& r : service_.seen()) {
    if (r.path == kConfigPath && r.target.find("family_safe=1") != std::string::npos) {
      sawFamily = true;
    }
  }
  EXPECT_TRUE(sawFamily);
  // The saved settings reached the file.
  EXPECT_EQ(loadStateFile(dir_.string()).Token, kToken);

  // Exactly what the builder gives for this profile and these settings, on the local
  // ports of this test's controller.
  ConnectionPlan plan = planConnection(d.saved, *d.profile, settings_);
  plan.singbox.ProxyPort = proxyPort_;
  plan.singbox.ClashAPIPort = controlPort_;
  auto want = buildAttemptConfig(plan, plan.attempts.front(), *d.profile);
  ASSERT_TRUE(want);
  EXPECT_EQ(runtimeConfig(), *want);

  EXPECT_TRUE(eventually([&] { return service_.hits("/api/app/ping") == 1; }));
  app_->connection().connectNow(kToken, true, false);  // a second success sends no second ping
  ASSERT_TRUE(eventually([&] { return app_->busyTasks() == 0; }));
  EXPECT_EQ(service_.hits("/api/app/ping"), 1u);

  OrderedJson snap = app_->snapshot();
  EXPECT_EQ(snap["running"], true);
  EXPECT_EQ(snap["error"], "");
  EXPECT_EQ(snap["servers"].size(), 4u);  // the automatic entry and three servers

  app_->connection().disconnect();
  EXPECT_FALSE(running());
  EXPECT_EQ(state().saved.Token, kToken) << "a disconnect keeps the settings";
}

TEST_F(AppFlowTest, RefusalsBecomeMessagesForTheUser) {
  struct Case {
    const char* name;
    std::string token;
    int status;
    std::string body;
    std::string want;
    bool profileIsRecord;
  };
  const Case cases[] = {
      {"blank token", "   ", 200, "", "Укажите ссылку подписки или токен", false},
      {"device limit", kToken, 403, R"({"error":"device_limit_exceeded","limit":3})",
       "Превышен лимит устройств (3). Отвяжите лишнее устройство в "
       "«⚙️ "
       "Настройки».",
       true},
      {"404 with its own text", kToken, 404, R"({"error":"подписка не найдена"})",
       "подписка не найдена", false},
      {"404 without", kToken, 404, "{}", "сервер вернул HTTP 404", false},
      {"400", kToken, 400, R"({"error":""})", "сервер вернул HTTP 400", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.on(kConfigPath, {c.status, c.body});
    app_->connection().connectNow(c.token, false, false);
    AppData d = state();
    EXPECT_EQ(d.lastErr, c.want);
    EXPECT_EQ(d.saved.Token, std::string(trimSpace(c.token)));
    EXPECT_FALSE(running());
    if (c.profileIsRecord) {
      ASSERT_TRUE(d.profile);
      EXPECT_EQ(d.profile->Limit, 3);
    }
  }
}

TEST_F(AppFlowTest, EveryHostDownUsesTheOfflineCopyAndRetriesOnce) {
  // Nothing reachable and nothing cached.
  Settings down = settings_;
  down.endpoints[0] = "http://127.0.0.1:5";
  auto downClient = std::make_unique<ServiceClient>(down, ServiceTimeouts{1s, 1s, 1s});
  {
    AppServices s;
    s.service = downClient.get();
    s.controller = controller_.get();
    desktopApp offline(dir_.string(), "desk-0123456789abcdef", std::string(32, 'c'), down, s);
    offline.connection().connectNow(kToken, false, false);
    EXPECT_EQ(offline.state().get().lastErr.rfind("Ошибка соединения с сервером: ", 0), 0u)
        << offline.state().get().lastErr;
    EXPECT_FALSE(running());
  }

  // One good fetch leaves the offline copy.
  serveProfile(test::SampleProfile{});
  app_->connection().connectNow(kToken, false, false);
  ASSERT_TRUE(running());
  app_->connection().disconnect();

  // All hosts down: the copy starts the tunnel, and the retry fetches the fresh profile
  // once the service answers again.
  test::SampleProfile fresh;
  fresh.singboxTags = {"nl-2"};
  serveProfile(fresh);
  {
    test::ManualClock retryClock;
    AppServices s;
    s.service = downClient.get();
    s.controller = controller_.get();
    s.clock = &retryClock;
    desktopApp offline(dir_.string(), "desk-0123456789abcdef", std::string(32, 'c'), down, s);
    offline.connection().connectNow(kToken, false, false);
    AppData d = offline.state().get();
    EXPECT_EQ(d.lastErr, "");
    ASSERT_TRUE(d.profile);
    EXPECT_TRUE(d.profile->FromCache);
    EXPECT_TRUE(running());
    EXPECT_FALSE(d.pingSent) << "no first ping from the offline copy";
    // The retry waits its interval; its service stays down, so it changes nothing.
    ASSERT_TRUE(retryClock.waitForParked(1));
    retryClock.advance(settings_.intervals.cacheRetry - 1ms);
    EXPECT_EQ(retryClock.parked(), 1u);
    retryClock.advance(1ms);
    ASSERT_TRUE(eventually([&] { return offline.busyTasks() == 0; }));
    EXPECT_TRUE(offline.state().get().profile->FromCache);
    EXPECT_TRUE(running());
  }
  app_->connection().disconnect();

  // Same again with the service back by the time the retry runs.
  Settings flaky = settings_;
  flaky.endpoints = {"http://127.0.0.1:5", service_.base(), "http://127.0.0.1:1",
                     "http://127.0.0.1:2", "http://127.0.0.1:3"};
  // The first fetch fails (the service is silent for longer than the time-out), the retry
  // finds it answering.
  service_.on(kConfigPath, {200, fresh.text(), "application/json", 1500ms});
  auto slowClient = std::make_unique<ServiceClient>(flaky, ServiceTimeouts{1s, 1s, 1s});
  test::ManualClock retryClock;
  AppServices s;
  s.service = slowClient.get();
  s.controller = controller_.get();
  s.clock = &retryClock;
  desktopApp app(dir_.string(), "desk-0123456789abcdef", std::string(32, 'c'), flaky, s);
  app.connection().connectNow(kToken, false, false);
  ASSERT_TRUE(app.state().get().profile);
  EXPECT_TRUE(app.state().get().profile->FromCache);
  service_.on(kConfigPath, {200, fresh.text()});
  ASSERT_TRUE(retryClock.waitForParked(1));
  retryClock.advance(settings_.intervals.cacheRetry);
  EXPECT_TRUE(eventually([&] { return !app.state().get().profile->FromCache; }));
  EXPECT_TRUE(running());
  EXPECT_NE(runtimeConfig().find("nl-2"), std::string::npos);
}

TEST_F(AppFlowTest, TunRefusedFallsBackToTheSystemProxyWithANote) {
  test::ScopedEnv refuse("QUILLNET_STANDIN_REFUSE_TUN", "1");
  (void)app_->state().update([](AppData& d) { d.saved.TunMode = true; });
  app_->connection().connectNow(kToken, false, false);
  AppData d = state();
  EXPECT_EQ(d.lastErr, "");
  EXPECT_EQ(d.note, "TUN требует прав администратора — запущен системный прокси");
  EXPECT_TRUE(d.saved.TunMode) << "the next connect tries TUN again";
  EXPECT_TRUE(running());
}

TEST_F(AppFlowTest, XrayFailingFallsBackToSingboxAndSaysSoToTheService) {
  test::ScopedEnv refuse("QUILLNET_STANDIN_REFUSE_XRAY", "1");
  test::SampleProfile p;
  p.xrayTags = {"x-nl"};
  serveProfile(p);
  (void)app_->state().update([](AppData& d) { d.saved.Core = "xray"; });
  app_->connection().connectNow(kToken, false, false);
  EXPECT_EQ(state().lastErr, "");
  EXPECT_TRUE(running());
  EXPECT_EQ(state().saved.Core, "xray");
  EXPECT_NE(runtimeConfig().find("\"Quillnet\""), std::string::npos) << "sing-box runs";
  EXPECT_TRUE(eventually([&] {
    for (const auto& r : service_.seen()) {
      if (r.path == "/api/app/ping" && r.target.find("xray_fallback") != std::string::npos) {
        return true;
      }
    }
    return false;
  }));
}

TEST_F(AppFlowTest, PauseStopsTheTunnelAndItsTimerReconnects) {
  app_->connection().connectNow(kToken, false, false);
  ASSERT_TRUE(running());
  auto pausedAt = clock_.now();
  app_->pauseFlow().pause(5);  // 5 shortened minutes: 5 seconds of the test's clock
  EXPECT_FALSE(running());
  EXPECT_GT(app_->snapshot()["paused_until"].get<int64_t>(), 0);
  app_->connection().disconnect();  // does not end the pause
  EXPECT_GT(app_->snapshot()["paused_until"].get<int64_t>(), 0);
  ASSERT_TRUE(clock_.waitForParkedUntil(pausedAt + 5s));
  clock_.advance(5s - 1ms);
  EXPECT_TRUE(clock_.parkedUntil(pausedAt + 5s)) << "the pause ended early";
  EXPECT_FALSE(running());
  clock_.advance(1ms);
  EXPECT_TRUE(eventually([&] { return running(); }));
  // The reconnect ends the pause once its core runs: the next pause comes after it.
  ASSERT_TRUE(eventually([&] { return app_->busyTasks() == 0; }));
  EXPECT_EQ(app_->snapshot()["paused_until"], 0);

  // A connect during a pause ends it, and its timer reconnects nothing later.
  pausedAt = clock_.now();
  app_->pauseFlow().pause(2);
  ASSERT_TRUE(clock_.waitForParkedUntil(pausedAt + 2s));
  EXPECT_FALSE(running());
  app_->connection().connectNow(kToken, false, false);
  EXPECT_TRUE(running());
  EXPECT_EQ(app_->snapshot()["paused_until"], 0);
  EXPECT_FALSE(clock_.parkedUntil(pausedAt + 2s)) << "the ended pause's timer is still armed";
  app_->connection().disconnect();
  clock_.advance(2500ms);
  ASSERT_TRUE(eventually([&] { return app_->busyTasks() == 0; }));
  EXPECT_FALSE(running()) << "the cancelled pause's timer must not reconnect";

  // A pause of 0 ends any pause and connects in the background.
  app_->pauseFlow().pause(60);
  app_->pauseFlow().pause(0);
  EXPECT_EQ(app_->snapshot()["paused_until"], 0);
  EXPECT_TRUE(eventually([&] { return running(); }));
}

TEST_F(AppFlowTest, ThePausesReconnectGivesWayToWhatTheUserDidMeanwhile) {
  app_->connection().connectNow(kToken, false, false);
  ASSERT_TRUE(running());
  // The pause of one shortened minute runs out while the user's own connect is still
  // fetching the profile, and the user disconnects as soon as that connect is done. The
  // pause's reconnect, begun meanwhile, must not start a core.
  const auto pausedAt = clock_.now();
  app_->pauseFlow().pause(1);
  ASSERT_FALSE(running());
  ASSERT_TRUE(clock_.waitForParkedUntil(pausedAt + 1s));
  service_.holdNext(kConfigPath, 2);
  auto userConnect =
      std::async(std::launch::async, [&] { app_->connection().connectNow(kToken, false, false); });
  ASSERT_TRUE(service_.waitHeld(kConfigPath, 1));
  clock_.advance(1s);
  // The pause's reconnect has begun once it has ended the pause.
  ASSERT_TRUE(eventually([&] { return app_->snapshot()["paused_until"] == 0; }));
  service_.release(kConfigPath);
  userConnect.get();
  EXPECT_TRUE(running());
  app_->connection().disconnect();
  ASSERT_TRUE(eventually([&] { return app_->busyTasks() == 0; }));
  EXPECT_FALSE(running()) << "the pause's reconnect undid the disconnect";
}

TEST_F(AppFlowTest, ServerChoiceSwitchesLiveAndRotationWraps) {
  app_->connection().connectNow(kToken, false, false);
  ASSERT_TRUE(running());
  const uint64_t generation = controller_->status().generation;

  app_->connection().selectServer(" de-1 ");
  EXPECT_EQ(state().saved.SelectedServer, "de-1");
  EXPECT_EQ(controller_->status().generation, generation) << "switched live, no restart";

  app_->connection().rotateExit();
  EXPECT_EQ(state().saved.SelectedServer, "fi-1");
  EXPECT_EQ(state().note,
            "🔄 Выходной IP изменён: " + serverList(state().profile.get(), "")->back().Label);
  app_->connection().rotateExit();
  EXPECT_EQ(state().saved.SelectedServer, "nl-1");
  EXPECT_EQ(controller_->status().generation, generation);

  // A refused live switch reconnects instead.
  {
    app_->connection().disconnect();
    test::ScopedEnv refuse("QUILLNET_STANDIN_REFUSE_SWITCH", "1");
    app_->connection().connectNow(kToken, false, false);
    const uint64_t before = controller_->status().generation;
    app_->connection().selectServer("de-1");
    EXPECT_GT(controller_->status().generation, before);
    EXPECT_TRUE(running());
  }

  // The core choice clears the server and reconnects.
  app_->connection().selectCore("Xray");
  EXPECT_EQ(state().saved.Core, "singbox");
  EXPECT_EQ(state().saved.SelectedServer, "");
  EXPECT_TRUE(running());
}

TEST_F(AppFlowTest, ScenarioAndSettingsChangesReconnectOnlyAConnectedTunnel) {
  app_->pauseFlow().applyScenarioRoute(" DPI ");
  EXPECT_FALSE(running()) << "saved only while disconnected";
  EXPECT_TRUE(state().saved.StealthMode);
  EXPECT_EQ(loadStateFile(dir_.string()).StealthMode, true);

  app_->connection().connectNow(kToken, false, false);
  uint64_t generation = controller_->status().generation;
  app_->pauseFlow().applyScenarioRoute("unknown");
  EXPECT_GT(controller_->status().generation, generation) << "saves and reconnects";
  generation = controller_->status().generation;
  app_->settingsFlow().setLanguage("de");
  EXPECT_EQ(controller_->status().generation, generation) << "the language does not reconnect";
  app_->settingsFlow().setSplit(
      std::nullopt, std::vector<std::string>{" .Example.COM", "example.com"}, "include");
  EXPECT_GT(controller_->status().generation, generation);
  EXPECT_EQ(state().saved.SplitDomains, (std::vector<std::string>{"example.com"}));
  EXPECT_EQ(state().saved.SplitMode, "include");
}

TEST_F(AppFlowTest, RefreshReportsChangesAndRestartsARunningTunnel) {
  auto r = app_->connection().refreshProfile(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "нет ссылки подписки");

  app_->connection().connectNow(kToken, false, false);
  uint64_t generation = controller_->status().generation;
  r = app_->connection().refreshProfile(true);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(state().note, "Подписка и серверы актуальны");
  EXPECT_EQ(controller_->status().generation, generation);

  test::SampleProfile reordered;
  reordered.singboxTags = {"de-1", "nl-1"};
  serveProfile(reordered);
  r = app_->connection().refreshProfile(true);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(state().note, "Список серверов обновлён: 4 → 3");
  EXPECT_GT(controller_->status().generation, generation);

  const std::string tags = serverTags(state().profile.get());
  service_.on(kConfigPath, {403, R"({"error":"device_limit_exceeded","limit":1})"});
  r = app_->connection().refreshProfile(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "сервер вернул HTTP 403");
  EXPECT_EQ(serverTags(state().profile.get()), tags) << "the old profile stays";
}

TEST_F(AppFlowTest, ADisconnectQuitOrNewerConnectOvertakesAConnectStillFetching) {
  struct Case {
    const char* name;
    std::function<void()> overtake;
    bool newerRuns;  // the overtaking action leaves a core of its own running
  };
  const Case cases[] = {
      {"a disconnect", [&] { app_->connection().disconnect(); }, false},
      {"a newer connect", [&] { app_->connection().connectNow(kToken, true, false); }, true},
      {"a quit", [&] { controller_->close(); }, false},  // last: the controller stays closed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)app_->state().update([](AppData& d) {
      d.lastErr.clear();
      d.note.clear();
    });
    service_.holdNext(kConfigPath);  // the first connect's profile waits for the test
    std::thread first([&] { app_->connection().connectNow(kToken, false, false); });
    const bool held = service_.waitHeld(kConfigPath);
    if (held) c.overtake();
    const RunnerStatus afterOvertaking = controller_->status();
    service_.release(kConfigPath);
    first.join();
    ASSERT_TRUE(held);
    EXPECT_EQ(controller_->status().generation, afterOvertaking.generation)
        << "the overtaken connect started a core";
    EXPECT_EQ(running(), c.newerRuns);
    EXPECT_EQ(state().lastErr, "") << "the overtaken connect left an error";
    EXPECT_EQ(state().note, "");
    if (c.newerRuns) {
      EXPECT_TRUE(state().saved.FamilySafe) << "the newer connect's settings stay";
    }
    app_->connection().disconnect();
  }
}

TEST_F(AppFlowTest, ManyResumeRequestsMakeAtMostOneReconnectAtATime) {
  app_->connection().connectNow(kToken, false, false);
  ASSERT_TRUE(running());
  const size_t fetchesBefore = service_.hits(kConfigPath);
  // The first reconnect's profile waits for the test while the requests pile up.
  service_.holdNext(kConfigPath);
  constexpr int kRequests = 50;
  for (int i = 0; i < kRequests; ++i) app_->pauseFlow().pause(0);
  ASSERT_TRUE(service_.waitHeld(kConfigPath));
  service_.release(kConfigPath);
  EXPECT_TRUE(eventually([&] { return running(); }));
  app_->stopBackground();  // waits for every background reconnect
  const size_t fetches = service_.hits(kConfigPath) - fetchesBefore;
  EXPECT_GE(fetches, 1u);
  EXPECT_LE(fetches, 2u) << "one reconnect, and at most one more for the requests it folded";
}

TEST_F(AppFlowTest, AFailedSaveKeepsTheConnectionAndTheSettingsForThisRun) {
  test::SampleProfile p;
  p.lang = "en";  // adopted into the settings by a successful connect: a save
  serveProfile(p);
  // "state.json" cannot be replaced: it is a folder that holds something.
  fs::create_directories(dir_ / "state.json" / "held");

  app_->connection().connectNow(kToken, false, false);
  OrderedJson snap = app_->snapshot();
  EXPECT_EQ(snap["running"], true);
  EXPECT_EQ(snap["token"], kToken);
  EXPECT_FALSE(snap["profile"].is_null());
  EXPECT_EQ(snap["lang"], "en");
  const std::string error = snap["error"].get<std::string>();
  EXPECT_EQ(error.rfind("Не удалось сохранить настройки: ", 0), 0u) << error;
  EXPECT_TRUE(state().pingSent);
  EXPECT_TRUE(eventually([&] { return service_.hits("/api/app/ping") == 1; }));

  // The error shows once; the settings changed meanwhile hold, the first ping stays the
  // only one.
  app_->connection().connectNow(kToken, true, false);
  snap = app_->snapshot();
  EXPECT_EQ(snap["error"], "");
  EXPECT_EQ(snap["family_safe"], true);
  EXPECT_EQ(snap["running"], true);

  // The subscription is still known to a refresh.
  app_->connection().refreshRoute();
  EXPECT_EQ(state().note, "Подписка и серверы актуальны");

  // Exit rotation switches to the server the state holds.
  const uint64_t generation = controller_->status().generation;
  app_->connection().rotateExit();
  EXPECT_EQ(state().saved.SelectedServer, "nl-1") << "the first server after automatic";
  EXPECT_EQ(controller_->status().generation, generation) << "switched live";

  app_->stopBackground();
  EXPECT_EQ(service_.hits("/api/app/ping"), 1u);
  EXPECT_TRUE(fs::is_directory(dir_ / "state.json"));
}

TEST_F(AppFlowTest, TheRefreshNoteComesFromTheRefreshsOwnFirstCopy) {
  (void)app_->state().update([](AppData& d) { d.saved.Token = kToken; });
  ASSERT_FALSE(state().profile);
  service_.holdNext(kConfigPath);
  Result<bool> refreshed = fail("not run");
  std::thread refresh([&] { refreshed = app_->connection().refreshProfile(false); });
  const bool held = service_.waitHeld(kConfigPath);
  // Another flow stores a profile while the refresh waits for its own.
  if (held) app_->connection().connectNow(kToken, false, false);
  EXPECT_TRUE(state().profile);
  service_.release(kConfigPath);
  refresh.join();
  ASSERT_TRUE(held);
  ASSERT_TRUE(refreshed);
  EXPECT_TRUE(*refreshed) << "no profile before it: changed";
  EXPECT_EQ(state().note, "Подписка и серверы актуальны");
}

}  // namespace
}  // namespace quillnet
