// The connection controller with the stand-in core: the plan's attempts and fallbacks, the
// configuration handed to the core, overtaking starts, and the end of a core on its own.

#include "app/connection_controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "core/app_config.h"
#include "fixtures/eventually.h"
#include "fixtures/manual_clock.h"
#include "fixtures/sample_profile.h"
#include "fixtures/scoped_env.h"
#include "fixtures/standin_core/standin_process.h"
#include "fixtures/temp_dir.h"
#include "util/files.h"
#include "util/settings.h"

namespace quillnet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Under Wine a process takes longer to start than a core's start window: a stand-in that
// fails at once would be judged started.
#ifdef _WIN32
constexpr std::chrono::milliseconds kStartWindow{2000};
#else
constexpr std::chrono::milliseconds kStartWindow{250};
#endif

std::shared_ptr<const quillnet::AppConfigResp> shared(const quillnet::AppConfigResp& p) {
  return std::make_shared<const quillnet::AppConfigResp>(p);
}

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::makeTempDir("controller");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    controller_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A controller whose executables come from `ensure` (the stand-in core by default).
  void make(std::function<Result<std::string>(std::string_view, std::stop_token)> ensure = {}) {
    ControllerOptions o;
    o.runner.dataDir = dir_.string();
    o.runner.proxyStartWindow = kStartWindow;
    o.runner.tunStartWindow = kStartWindow;
    o.proxyPort = proxyPort_;
    o.controlPort = controlPort_;
    o.trafficInterval = 50ms;
    if (trafficClock) o.clock = trafficClock;
    o.ensureBinary = ensure ? std::move(ensure) : [this](std::string_view core, std::stop_token) {
      provisioned_.push_back(std::string(core));
      return Result<std::string>(test::standinCoreProgram());
    };
    controller_ = std::make_unique<ConnectionController>(std::move(o));
  }

  AppConfigResp profile(const test::SampleProfile& sample = {}) {
    return decodeAppConfig(sample.text());
  }

  std::string runtimeConfig() {
    return readFile(dir_ / "runtime_config.json", 1 << 20).value_or("");
  }

  // The counters' clock when set before make() (the steady clock otherwise).
  Clock* trafficClock = nullptr;
  test::ManualClock manualClock;  // outlives the controller
  fs::path dir_;
  int proxyPort_ = test::freeLoopbackPort();
  int controlPort_ = test::freeLoopbackPort();
  std::vector<std::string> provisioned_;
  std::unique_ptr<ConnectionController> controller_;
};

TEST_F(ControllerTest, StartsTheFirstAttemptWithTheConfigurationOfThePlan) {
  make();
  savedState saved;
  saved.SelectedServer = "de-1";
  AppConfigResp p = profile();
  ConnectionPlan plan = planConnection(saved, p, defaultSettings());

  auto started = controller_->start(plan, shared(p));
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(started->core, "singbox");
  EXPECT_FALSE(started->tunFellBack || started->xrayFellBack);
  EXPECT_TRUE(controller_->status().running);
  EXPECT_EQ(controller_->status().proxyPort, proxyPort_);
  EXPECT_TRUE(test::acceptsConnections(proxyPort_));

  // Exactly what the builder gives for these settings, on the controller's ports.
  plan.singbox.ProxyPort = proxyPort_;
  plan.singbox.ClashAPIPort = controlPort_;
  auto want = buildAttemptConfig(plan, plan.attempts[0], p);
  ASSERT_TRUE(want);
  EXPECT_EQ(runtimeConfig(), *want);

  // The counters follow the core.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!controller_->traffic().Alive && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(controller_->traffic().Alive);

  // A live switch reaches the core's selector.
  EXPECT_TRUE(controller_->switchServer("fi-1"));
  EXPECT_FALSE(controller_->switchServer("no-such-server"));

  controller_->stop();
  EXPECT_FALSE(controller_->status().running);
  EXPECT_FALSE(controller_->traffic().Alive);
  EXPECT_FALSE(test::acceptsConnections(proxyPort_));
  EXPECT_FALSE(controller_->switchServer("fi-1")) << "nothing runs";
}

TEST_F(ControllerTest, Fallbacks) {
  struct Case {
    const char* name;
    const char* refuse;  // stand-in variable that makes one kind of start fail
    bool tun;
    std::string core;
    bool withSingbox;
    bool ok;
    std::string runs;
    bool tunFellBack, xrayFellBack;
  };
  const Case cases[] = {
      {"TUN refused: system proxy", "QUILLNET_STANDIN_REFUSE_TUN", true, "singbox", true, true,
       "singbox", true, false},
      {"Xray refused: sing-box without TUN", "QUILLNET_STANDIN_REFUSE_XRAY", true, "xray", true,
       true, "singbox", false, true},
      {"Xray refused, no sing-box configuration", "QUILLNET_STANDIN_REFUSE_XRAY", false, "xray",
       false, false, "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    test::ScopedEnv refuse(c.refuse, "1");
    savedState saved;
    saved.TunMode = c.tun;
    saved.Core = c.core;
    test::SampleProfile sample;
    sample.xrayTags = {"x-nl"};
    sample.withSingbox = c.withSingbox;
    AppConfigResp p = profile(sample);
    auto started = controller_->start(planConnection(saved, p, defaultSettings()), shared(p));
    ASSERT_EQ(bool(started), c.ok) << (started ? "" : started.error().message());
    if (c.ok) {
      EXPECT_EQ(started->core, c.runs);
      EXPECT_FALSE(started->tun);
      EXPECT_EQ(started->tunFellBack, c.tunFellBack);
      EXPECT_EQ(started->xrayFellBack, c.xrayFellBack);
      EXPECT_TRUE(controller_->status().running);
      EXPECT_EQ(runtimeConfig().find("\"tun\""), std::string::npos) << "proxy mode";
    } else {
      EXPECT_NE(started.error().message().find("ядро xray завершилось при старте"),
                std::string::npos)
          << started.error().message();
      EXPECT_FALSE(controller_->status().running);
    }
    controller_.reset();
  }
}

TEST_F(ControllerTest, AStopOvertakesAStartThatIsStillProvisioning) {
  std::promise<void> entered;
  std::atomic<bool> gaveUp{false};
  make([&](std::string_view, std::stop_token stop) -> Result<std::string> {
    entered.set_value();
    // A download that only ends when asked to.
    while (!stop.stop_requested()) std::this_thread::sleep_for(5ms);
    gaveUp = true;
    return fail("request canceled", ErrorKind::kCanceled);
  });
  AppConfigResp p = profile();
  auto plan = planConnection(savedState{}, p, defaultSettings());
  auto start = std::async(std::launch::async, [&] { return controller_->start(plan, shared(p)); });
  entered.get_future().wait();

  controller_->stop();  // returns without waiting for the download
  auto result = start.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is(ErrorKind::kCanceled)) << result.error().message();
  EXPECT_TRUE(gaveUp);
  EXPECT_FALSE(controller_->status().running);
  EXPECT_FALSE(fs::exists(dir_ / "runtime_config.json")) << "no core was started";
}

TEST_F(ControllerTest, ACoreThatEndsOnItsOwnTakesItsCountersAlong) {
  trafficClock = &manualClock;
  make();
  AppConfigResp p = profile();
  auto plan = planConnection(savedState{}, p, defaultSettings());
  {
    // Dies on its own a moment after its start window.
    test::ScopedEnv die("QUILLNET_STANDIN_DIE_AFTER_MS",
                        std::to_string(kStartWindow.count() + 400));
    ASSERT_TRUE(controller_->start(plan, shared(p)));
  }
  // The runner reports the exit first and the counters stop right after, on the
  // supervisor's thread: wait for both, sampling meanwhile as often as we look.
  EXPECT_TRUE(test::eventually([&] {
    manualClock.advance(50ms);
    return !controller_->status().running && !controller_->traffic().Alive;
  }));
  EXPECT_FALSE(controller_->status().running);
  // Stopped rather than left sampling a core that is gone: no sampler waits for its turn.
  EXPECT_TRUE(test::eventually([&] { return manualClock.parked() == 0; }));
  TrafficStats first = controller_->traffic();
  EXPECT_FALSE(first.Alive);
  manualClock.advance(1h);
  EXPECT_EQ(controller_->traffic(), first);
}

TEST_F(ControllerTest, AClosedControllerStartsNothing) {
  make();
  AppConfigResp p = profile();
  controller_->close();
  auto started = controller_->start(planConnection(savedState{}, p, defaultSettings()), shared(p));
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().is(ErrorKind::kCanceled));
  EXPECT_TRUE(provisioned_.empty());
  EXPECT_FALSE(controller_->status().running);
}

}  // namespace
}  // namespace quillnet
