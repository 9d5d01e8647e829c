// Auto-heal in-process: the application with the fake service and the stand-in core, and
// a probe address on loopback whose answer the test chooses. The check reaches it through
// the stand-in's forwarding proxy (which adds "Connection: close"), or directly in TUN
// mode. Most tests step the loop round by round; one runs it on its own ticker.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/auto_heal.h"
#include "fixtures/app_with_core.h"
#include "fixtures/test_http_server.h"
#include "service/state_file.h"
#include "util/http_client.h"

namespace quillnet {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::kAppToken;

// The 204 address of the check. Healthy until told otherwise.
class ProbeServer {
 public:
  ProbeServer() {
    http_.server().Get("/generate_204",
                       [this](const httplib::Request& req, httplib::Response& res) {
                         http_.record(req);
                         std::unique_lock lock(mu_);
                         ++inFlight_;
                         cv_.notify_all();
                         cv_.wait_for(lock, 30s, [this] { return !hold_; });
                         --inFlight_;
                         if (down_) {
                           res.status = 503;
                         } else if (failNext_ > 0) {
                           --failNext_;
                           res.status = 503;
                         } else {
                           res.status = 204;
                         }
                       });
    started_ = http_.start();
  }
  ~ProbeServer() { hold(false); }

  bool started() const { return started_; }
  std::string url() const { return http_.url("/generate_204"); }
  void down(bool on) {
    std::lock_guard lock(mu_);
    down_ = on;
  }
  void failNext(int n) {
    std::lock_guard lock(mu_);
    failNext_ = n;
  }
  // Replies wait while held.
  void hold(bool on) {
    std::lock_guard lock(mu_);
    hold_ = on;
    cv_.notify_all();
  }
  bool waitInFlight() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [this] { return inFlight_ > 0; });
  }
  bool inFlight() {
    std::lock_guard lock(mu_);
    return inFlight_ > 0;
  }
  size_t checks() const { return http_.seen().size(); }
  // How many checks came through the stand-in's proxy.
  size_t proxied() const {
    size_t n = 0;
    for (const auto& r : http_.seen()) n += r.header("Connection") == "close" ? 1 : 0;
    return n;
  }

 private:
  test::TestHttpServer http_;
  bool started_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  bool down_ = false;
  bool hold_ = false;
  int failNext_ = 0;
  int inFlight_ = 0;
};

class AutoHealTest : public test::AppWithCore {
 protected:
  void SetUp() override {
    AppWithCore::SetUp();
    ASSERT_TRUE(probe_.started());
    settings_.probeUrl = probe_.url();
    make();
  }

  // A loop over the test's application, stepped by hand.
  std::unique_ptr<AutoHealLoop> loop(std::chrono::milliseconds checkTimeout = 5s) {
    AutoHealOptions o;
    o.probeUrl = probe_.url();
    o.checkTimeout = checkTimeout;
    return std::make_unique<AutoHealLoop>(
        app_->state(), *controller_,
        [this](const std::string& token, bool familySafe, bool adBlock, uint64_t ticket) {
          app_->connection().connectNow(token, familySafe, adBlock, ticket);
        },
        o);
  }

  void edit(const AppState::Edit& e) { ASSERT_TRUE(app_->state().update(e)); }
  void connect() {
    app_->connection().connectNow(kAppToken, false, false);
    ASSERT_TRUE(running()) << state().lastErr;
  }

  // The stand-in core's current choice in the "Quillnet" selector.
  std::string selectorNow() {
    HttpClientOptions o;
    o.noProxy = true;
    o.timeout = 5s;
    auto r =
        HttpClient(o).get("http://127.0.0.1:" + std::to_string(controlPort_) + "/proxies/Quillnet");
    if (!r || r->status != 200) return "<no answer>";
    auto j = nlohmann::json::parse(r->body, nullptr, false);
    return j.is_object() && j.contains("now") ? j["now"].get<std::string>() : "<no now>";
  }

  ProbeServer probe_;
};

TEST_F(AutoHealTest, ThresholdAndSwitchDependOnStealthAndNoAutoHeal) {
  struct Case {
    const char* name;
    bool noAutoHeal;
    bool stealth;
    int switchOnRound;  // 0: never
  };
  const Case cases[] = {
      {"normal: the second failure switches", false, false, 2},
      {"stealth: the first failure switches", false, true, 1},
      {"auto-heal off: no check at all", true, false, 0},
      {"stealth forces it on", true, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    edit([&](AppData& d) {
      d.saved.NoAutoHeal = c.noAutoHeal;
      d.saved.StealthMode = c.stealth;
      d.saved.SelectedServer = "nl-1";
      d.note.clear();
    });
    connect();
    ASSERT_EQ(selectorNow(), "nl-1");
    const uint64_t generation = controller_->status().generation;
    const size_t checksBefore = probe_.checks();
    auto heal = loop();
    probe_.down(true);
    const int rounds = c.switchOnRound == 0 ? 2 : c.switchOnRound;
    for (int round = 1; round <= rounds; ++round) {
      heal->tick();
      EXPECT_EQ(heal->failures(), c.switchOnRound == 0 ? 0 : round) << round;
      if (round == c.switchOnRound) {
        // The automatic selector, the first choice when nothing is preferred.
        EXPECT_EQ(selectorNow(), "auto") << round;
        EXPECT_EQ(state().note, "⚡ Бесшовное переключение: auto");
        EXPECT_EQ(state().saved.SelectedServer, "auto");
      } else {
        EXPECT_EQ(selectorNow(), "nl-1") << round;
        EXPECT_EQ(state().note, "");
      }
    }
    if (c.switchOnRound == 0) {
      EXPECT_EQ(probe_.checks(), checksBefore);
    }
    EXPECT_EQ(controller_->status().generation, generation) << "switched live, no restart";
    probe_.down(false);
    heal->tick();
    EXPECT_EQ(heal->failures(), 0) << "a passed check resets the count";
    app_->connection().disconnect();
  }
  EXPECT_GT(probe_.proxied(), 0u);
  EXPECT_EQ(probe_.proxied(), probe_.checks()) << "every check went through the core's proxy";
}

TEST_F(AutoHealTest, SeamlessSwitchHonoursTheSavedPreferenceAndEndsTheFailures) {
  // A preference for this client present in the saved file.
  savedState saved;
  saved.PreferredByNet = {{"desktop", " fi-1 "}, {"wifi", "de-1"}};
  saved.SelectedServer = "nl-1";
  ASSERT_TRUE(saveStateFile(dir_.string(), saved));
  make();
  connect();
  auto heal = loop();

  probe_.failNext(2);  // the check of round 1 and round 2 fail, the re-check passes
  heal->tick();
  EXPECT_EQ(heal->failures(), 1);
  EXPECT_EQ(selectorNow(), "nl-1");
  heal->tick();
  EXPECT_EQ(heal->failures(), 0);
  EXPECT_EQ(selectorNow(), "fi-1");
  EXPECT_EQ(state().note, "⚡ Бесшовное переключение: fi-1");
  const savedState file = loadStateFile(dir_.string());
  EXPECT_EQ(file.SelectedServer, "fi-1");
  EXPECT_EQ(file.PreferredByNet, saved.PreferredByNet) << "the map is only read";
  EXPECT_EQ(probe_.checks(), 3u);
}

TEST_F(AutoHealTest, TheThirdFailureReconnectsOnXrayThenOnAnotherServer) {
  test::SampleProfile p;
  p.xrayTags = {"x-nl", "x-de"};
  serveProfile(p);
  connect();
  auto heal = loop();
  probe_.down(true);

  heal->tick();
  heal->tick();
  EXPECT_EQ(state().note, "⚡ Бесшовное переключение: auto");
  const uint64_t generation = controller_->status().generation;
  heal->tick();
  EXPECT_EQ(heal->failures(), 0);
  AppData d = state();
  EXPECT_EQ(d.note, "🔄 Автолечение: Xray + XHTTP");
  EXPECT_EQ(d.saved.Core, "xray");
  EXPECT_EQ(d.saved.SelectedServer, "");
  EXPECT_EQ(loadStateFile(dir_.string()).Core, "xray");
  EXPECT_TRUE(running());
  EXPECT_GT(controller_->status().generation, generation);
  EXPECT_EQ(runtimeConfig().find("\"Quillnet\""), std::string::npos) << "Xray runs";

  // With Xray in use there is no live switch: two rounds only count, the third
  // reconnects on the fallback server of the sing-box list.
  heal->tick();
  heal->tick();
  EXPECT_EQ(state().note, "🔄 Автолечение: Xray + XHTTP");
  EXPECT_EQ(heal->failures(), 2);
  heal->tick();
  EXPECT_EQ(heal->failures(), 0);
  d = state();
  EXPECT_EQ(d.note, "🔄 Автолечение: переключено на auto");
  EXPECT_EQ(d.saved.Core, "xray");
  EXPECT_EQ(d.saved.SelectedServer, "auto");
  EXPECT_TRUE(running());
}

TEST_F(AutoHealTest, WithoutXrayTheThirdFailureReconnectsOnTheCandidate) {
  connect();
  auto heal = loop();
  probe_.down(true);
  heal->tick();
  heal->tick();  // live switch to "auto"
  const uint64_t generation = controller_->status().generation;
  heal->tick();  // live switch to "nl-1", still failing: reconnect there
  EXPECT_EQ(state().note, "🔄 Автолечение: переключено на nl-1");
  EXPECT_EQ(state().saved.SelectedServer, "nl-1");
  EXPECT_EQ(state().saved.Core, "");
  EXPECT_GT(controller_->status().generation, generation);
  EXPECT_TRUE(running());
  EXPECT_EQ(selectorNow(), "nl-1");
}

TEST_F(AutoHealTest, WithTheSettingsFileUnwritableItActsOnWhatTheStateHolds) {
  connect();
  // "state.json" cannot be replaced from here on: a folder that holds something.
  std::filesystem::remove(dir_ / "state.json");
  std::filesystem::create_directories(dir_ / "state.json" / "held");
  auto heal = loop();
  probe_.down(true);
  heal->tick();
  heal->tick();  // live switch to "auto"
  EXPECT_EQ(selectorNow(), "auto");
  EXPECT_EQ(state().saved.SelectedServer, "auto") << "the state says what the core uses";
  EXPECT_EQ(state().note, "⚡ Бесшовное переключение: auto");
  const uint64_t generation = controller_->status().generation;
  heal->tick();  // still failing: reconnects on the next candidate all the same
  EXPECT_EQ(state().saved.SelectedServer, "nl-1");
  EXPECT_GT(controller_->status().generation, generation);
  EXPECT_TRUE(running());
  EXPECT_EQ(selectorNow(), "nl-1");
}

TEST_F(AutoHealTest, WithNowhereToGoTheCountGrowsAndNothingChanges) {
  // A selector whose only server is the current one.
  nlohmann::json profile = test::SampleProfile{}.json();
  profile["singbox_config"]["outbounds"][0]["outbounds"] = {"nl-1"};
  profile["singbox_config"]["outbounds"][0]["default"] = "nl-1";
  service_.on("/api/app/config/" + kAppToken, {200, profile.dump()});
  edit([](AppData& d) { d.saved.SelectedServer = "nl-1"; });
  connect();
  const uint64_t generation = controller_->status().generation;
  auto heal = loop();
  probe_.down(true);
  for (int round = 1; round <= 4; ++round) heal->tick();
  EXPECT_EQ(heal->failures(), 4);
  EXPECT_EQ(state().note, "");
  EXPECT_EQ(controller_->status().generation, generation);
}

TEST_F(AutoHealTest, StoppedOrPausedTunnelsAreLeftAloneAndResetTheCount) {
  auto heal = loop();
  probe_.down(true);
  heal->tick();
  EXPECT_EQ(probe_.checks(), 0u) << "no core: no check";

  connect();
  heal->tick();
  EXPECT_EQ(heal->failures(), 1);
  const size_t checks = probe_.checks();
  // A pause in force (set here with the core still up, to tell the two rules apart).
  edit([](AppData& d) { d.pauseUntil = std::chrono::system_clock::now() + 1h; });
  heal->tick();
  EXPECT_EQ(heal->failures(), 0);
  EXPECT_EQ(probe_.checks(), checks);
  edit([](AppData& d) { d.pauseUntil = {}; });

  heal->tick();
  EXPECT_EQ(heal->failures(), 1);
  app_->connection().disconnect();
  heal->tick();
  EXPECT_EQ(heal->failures(), 0);
  EXPECT_EQ(probe_.checks(), checks + 1);
  EXPECT_EQ(state().note, "");
}

TEST_F(AutoHealTest, ADisconnectDuringAHealLeavesNoCoreRunning) {
  test::SampleProfile p;
  p.xrayTags = {"x-nl"};
  enum class During { kCheck, kReconnect };
  for (During when : {During::kCheck, During::kReconnect}) {
    SCOPED_TRACE(when == During::kCheck ? "during the check" : "during the reconnect");
    serveProfile(p);
    edit([](AppData& d) {
      d.saved.Core.clear();
      d.saved.StealthMode = true;  // the live switch from the first failure on
      d.note.clear();
    });
    connect();
    auto heal = loop();
    probe_.down(true);
    heal->tick();
    heal->tick();
    ASSERT_EQ(heal->failures(), 2);

    // The third round escalates to Xray; the user disconnects in the middle of it.
    std::thread round;
    if (when == During::kCheck) {
      probe_.hold(true);
      round = std::thread([&] { heal->tick(); });
      ASSERT_TRUE(probe_.waitInFlight());
      app_->connection().disconnect();
      probe_.hold(false);
    } else {
      const size_t fetches = service_.hits("/api/app/config/" + kAppToken);
      service_.on("/api/app/config/" + kAppToken, {200, p.text(), "application/json", 1000ms});
      round = std::thread([&] { heal->tick(); });
      ASSERT_TRUE(
          eventually([&] { return service_.hits("/api/app/config/" + kAppToken) > fetches; }));
      app_->connection().disconnect();
    }
    round.join();
    EXPECT_FALSE(running());
    if (when == During::kCheck) {
      EXPECT_EQ(state().saved.Core, "") << "a round overtaken by the user changes nothing";
      EXPECT_EQ(state().note, "⚡ Бесшовное переключение: nl-1") << "from round 2";
    } else {
      EXPECT_EQ(state().lastErr, "");
      ASSERT_TRUE(state().profile);
      EXPECT_EQ(state().saved.Core, "xray") << "the reconnect's fetch was done";
    }
    app_->connection().disconnect();
    probe_.down(false);
  }
}

TEST_F(AutoHealTest, TunModeChecksDirectly) {
  EXPECT_EQ(autoHealProbePort(20808, true), 0);
  EXPECT_EQ(autoHealProbePort(20808, false), 20808);
  for (bool tun : {false, true}) {
    SCOPED_TRACE(tun ? "TUN" : "system proxy");
    edit([&](AppData& d) { d.saved.TunMode = tun; });
    connect();
    ASSERT_EQ(controller_->tunMode(), tun);
    const size_t checks = probe_.checks();
    const size_t proxied = probe_.proxied();
    auto heal = loop();
    heal->tick();
    EXPECT_EQ(heal->failures(), 0);
    EXPECT_EQ(probe_.checks(), checks + 1);
    EXPECT_EQ(probe_.proxied(), proxied + (tun ? 0 : 1));
    app_->connection().disconnect();
  }
}

TEST_F(AutoHealTest, TheAppLoopHealsOnItsOwnAndShutdownEndsACheckInFlight) {
  settings_.intervals.autoHeal = 50ms;
  appClock = &manualClock;
  make();
  edit([](AppData& d) { d.saved.StealthMode = true; });
  connect();
  app_->startAutoHealLoop();
  const auto round = settings_.intervals.autoHeal;
  EXPECT_TRUE(eventuallyAdvancing(round, [&] { return probe_.checks() >= 2; }));
  EXPECT_EQ(state().note, "") << "healthy: nothing to do";

  probe_.down(true);
  // The first repair in stealth mode is a live switch; its note stays until the third
  // failure.
  EXPECT_TRUE(eventuallyAdvancing(
      round, [&] { return state().note.rfind("⚡ Бесшовное переключение: ", 0) == 0; }));

  // Shutdown with a check waiting for its reply: the check ends at once instead of at its
  // 5 s time-out.
  probe_.hold(true);
  ASSERT_TRUE(eventuallyAdvancing(round, [&] { return probe_.inFlight(); }));
  const auto start = std::chrono::steady_clock::now();
  app_->stopBackground();
  const auto took = std::chrono::steady_clock::now() - start;
  probe_.hold(false);
  EXPECT_LT(took, 4s);
  // Nothing is left waiting for its next round.
  EXPECT_EQ(manualClock.parked(), 0u);
  const size_t checks = probe_.checks();
  manualClock.advance(1h);
  EXPECT_EQ(probe_.checks(), checks) << "no round after shutdown";
  EXPECT_TRUE(running()) << "shutdown of the loops leaves the core to main";
}

}  // namespace
}  // namespace quillnet
