// The application's update flows: the check and its note, automatic installs, one install
// at a time, and the loop. The install's file work is replaced (update_install_test covers
// it); the check talks to a local stand-in for the service.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/desktop_app.h"
#include "app/update_install.h"
#include "fixtures/eventually.h"
#include "fixtures/fake_service.h"
#include "fixtures/manual_clock.h"
#include "fixtures/temp_dir.h"
#include "fixtures/versions.h"
#include "service/service_client.h"
#include "util/build_info.h"
#include "util/files.h"

namespace quillnet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using test::currentVersion;
using test::laterVersion;

using test::eventually;

// An install that waits until the test lets it finish, and counts its calls.
struct HeldInstall {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  Status outcome;
  std::atomic<int> calls{0};
  std::atomic<bool> lastAutostart{false};
  std::string lastChannel;

  Status run(bool autostart, const std::string& channel) {
    ++calls;
    lastAutostart = autostart;
    std::unique_lock lock(mu);
    lastChannel = channel;
    cv.wait(lock, [&] { return release; });
    return outcome;
  }
  void finish(Status s) {
    {
      std::lock_guard lock(mu);
      outcome = std::move(s);
      release = true;
    }
    cv.notify_all();
  }
};

class UpdateFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::makeTempDir("updflow");
    ASSERT_FALSE(dir_.empty());
    settings_ = defaultSettings();
    settings_.endpoints = {service_.base(), "http://127.0.0.1:1", "http://127.0.0.1:2",
                           "http://127.0.0.1:3", "http://127.0.0.1:4"};
    settings_.openWindow = false;
    client_ = std::make_unique<ServiceClient>(settings_, ServiceTimeouts{2s, 5s, 1s});
    offer(laterVersion());
  }
  void TearDown() override {
    held_.finish(fail("test over"));
    app_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // realInstall: the install's own file work on a stand-in executable in the test's
  // folder, in place of the held one.
  void make(bool realInstall = false) {
    AppServices s;
    s.service = client_.get();
    s.installDesktopUpdate = [this, realInstall](bool autostart, const std::string& channel,
                                                 const std::function<void()>& beforeDownload,
                                                 std::stop_token stop) {
      if (realInstall) {
        UpdateInstall u{*client_, dir_.string(), std::string(64, 'a'), autostart, channel, "hw"};
        u.executable = dir_ / "quillnet";
        u.beforeDownload = beforeDownload;
        u.stop = std::move(stop);
        return installDesktopUpdate(u);
      }
      beforeDownload();
      return held_.run(autostart, channel);
    };
    s.clock = &clock_;
    app_ = std::make_unique<desktopApp>(dir_.string(), "desk-0123456789abcdef",
                                        std::string(32, 'c'), settings_, s);
  }

  void offer(const std::string& version, bool available = true) {
    service_.on(
        "/api/app/version",
        {200,
         json{{std::string(kOsName), {{"version", version}, {"available", available}}}}.dump()});
  }

  AppData state() { return app_->state().get(); }
  std::string note() { return state().updMsg; }

  test::ManualClock clock_;  // the app's; outlives it
  fs::path dir_;
  test::FakeService service_;
  Settings settings_;
  std::unique_ptr<ServiceClient> client_;
  HeldInstall held_;
  std::unique_ptr<desktopApp> app_;
};

TEST_F(UpdateFlowTest, AManualCheckReportsAndNeverInstalls) {
  make();
  app_->updates().checkAndMaybeInstall(false);
  EXPECT_EQ(note(), "Доступна версия " + laterVersion());
  const OrderedJson update = app_->snapshot()["update"];
  EXPECT_EQ(encodeJson(update), R"({"available":true,"current":")" + currentVersion() +
                                    R"(","latest":")" + laterVersion() + R"(","download_url":""})");

  offer(currentVersion());
  app_->updates().checkAndMaybeInstall(false);
  EXPECT_EQ(note(), "У вас последняя версия " + currentVersion());
  EXPECT_EQ(app_->snapshot()["update"]["available"], false);
  EXPECT_EQ(held_.calls, 0);
}

TEST_F(UpdateFlowTest, AnAutomaticCheckWithAutomaticUpdatesOffOnlySetsTheNote) {
  make();
  app_->settingsFlow().setSwitch("auto_update", false);
  app_->updates().checkAndMaybeInstall(true);
  EXPECT_EQ(note(), "Доступна версия " + laterVersion());
  EXPECT_EQ(held_.calls, 0);

  // Nothing newer: an automatic check leaves the note as it was.
  offer(currentVersion());
  app_->updates().checkAndMaybeInstall(true);
  EXPECT_EQ(note(), "Доступна версия " + laterVersion());
  EXPECT_EQ(app_->snapshot()["update"]["available"], false);
}

TEST_F(UpdateFlowTest, AnAutomaticCheckInstallsAndAsksToQuit) {
  make();
  (void)app_->state().update([](AppData& d) { d.saved.UpdateChannel = "beta"; });
  held_.finish({});
  app_->updates().checkAndMaybeInstall(true);
  EXPECT_EQ(held_.calls, 1);
  EXPECT_EQ(held_.lastChannel, "beta");
  EXPECT_FALSE(held_.lastAutostart) << "no tunnel ran";
  EXPECT_EQ(note(), "Обновление установлено, перезапуск…");
  EXPECT_TRUE(app_->quitCh.pending());
  // The program is on its way out: no second install starts, and the note still says why.
  app_->updates().installUpdate();
  EXPECT_EQ(held_.calls, 1);
  EXPECT_EQ(note(), "Обновление установлено, перезапуск…");
}

TEST_F(UpdateFlowTest, OneInstallAtATime) {
  make();
  app_->updates().startInstallUpdate();
  ASSERT_TRUE(eventually([&] { return held_.calls == 1; }));
  EXPECT_EQ(note(), "Скачиваю и устанавливаю обновление…");
  // A refused request leaves the running install's note in place.
  app_->updates().startInstallUpdate();
  EXPECT_EQ(note(), "Скачиваю и устанавливаю обновление…");
  app_->updates().installUpdate();  // the automatic path is refused alike
  EXPECT_EQ(held_.calls, 1);
  EXPECT_EQ(note(), "Скачиваю и устанавливаю обновление…");

  held_.finish(fail("boom"));
  ASSERT_TRUE(eventually([&] { return note() == "Не удалось обновить: boom"; })) << note();
  EXPECT_FALSE(app_->quitCh.pending());
  // A failed install frees the way for the next one.
  app_->updates().installUpdate();
  EXPECT_EQ(held_.calls, 2);
  EXPECT_EQ(note(), "Не удалось обновить: boom");
}

// The install route installs only a newer release that the service marks available; the
// note says why nothing happened, and nothing is downloaded.
TEST_F(UpdateFlowTest, TheInstallRouteRefusesAnOfferThatIsNotNewer) {
  ASSERT_TRUE(writeFileAtomic(dir_ / "quillnet", "the running program"));
  struct Case {
    std::string version;
    bool available;
    std::string note;
  } cases[] = {
      {currentVersion(), true,
       "Обновление не установлено: версия " + currentVersion() + " не новее установленной " +
           currentVersion()},
      {laterVersion(), false,
       "Обновление не установлено: версия " + laterVersion() + " не предлагается для установки"},
  };
  for (const auto& c : cases) {
    make(true);
    offer(c.version, c.available);
    app_->updates().startInstallUpdate();
    ASSERT_TRUE(eventually([&] { return note() == c.note; })) << note();
    EXPECT_EQ(service_.hits("/download/" + std::string(kOsName)), 0u) << c.version;
    EXPECT_FALSE(app_->quitCh.pending());
    EXPECT_EQ(readFile(dir_ / "quillnet").value_or(""), "the running program");
  }
}

TEST_F(UpdateFlowTest, TheLoopChecksRepeatedlyAndStopsOnShutdown) {
  settings_.intervals.updateFirst = 1min;
  settings_.intervals.updateEvery = 1h;
  make();
  app_->settingsFlow().setSwitch("auto_update", false);
  app_->updates().startUpdateLoop();
  struct Step {
    std::chrono::milliseconds advance;
    size_t checks;  // made by then
  };
  const Step steps[] = {
      {0ms, 0}, {1min - 1ms, 0}, {1ms, 1}, {1h - 1ms, 1}, {1ms, 2}, {1h, 3},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.checks);
    // Between two checks the loop waits on the clock: the count is then final.
    ASSERT_TRUE(clock_.waitForParked(1));
    clock_.advance(step.advance);
    ASSERT_TRUE(clock_.waitForParked(1));
    EXPECT_EQ(service_.hits("/api/app/version"), step.checks);
  }
  EXPECT_EQ(note(), "Доступна версия " + laterVersion());
  app_->stopBackground();  // ends the wait at once
  EXPECT_EQ(clock_.parked(), 0u);
  clock_.advance(24h);
  EXPECT_EQ(service_.hits("/api/app/version"), 3u);
  EXPECT_EQ(held_.calls, 0);
}

TEST_F(UpdateFlowTest, TheFirstCheckWaitsForItsDelay) {
  settings_.intervals.updateFirst = 1h;
  make();
  app_->updates().startUpdateLoop();
  ASSERT_TRUE(clock_.waitForParked(1));
  clock_.advance(1h - 1ms);
  EXPECT_EQ(clock_.parked(), 1u) << "the first check did not wait";
  EXPECT_EQ(service_.hits("/api/app/version"), 0u);
  app_->stopBackground();  // ends the wait at once
  EXPECT_EQ(clock_.parked(), 0u);
  clock_.advance(1h);
  EXPECT_EQ(service_.hits("/api/app/version"), 0u);
}

}  // namespace
}  // namespace quillnet
