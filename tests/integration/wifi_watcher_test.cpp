// The trusted Wi-Fi watcher in-process: the application with the fake service and the
// stand-in core, and a Wi-Fi name the test changes (once through the stand-in nmcli or
// netsh). Most tests step the watcher poll by poll; one runs it on its own ticker.

#include <gtest/gtest.h>

#include "app/wifi_watcher.h"
#include "fixtures/app_with_core.h"
#include "fixtures/standin_path.h"
#include "platform/wifi_name.h"

namespace quillnet {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::kAppToken;

// The note names the network as it was read, not as the trusted list spells it: joining " HOME "
// shows « HOME » even though the list holds "home".
const std::string kPausedHome = "🏠 Доверенный Wi-Fi («Home»): VPN поставлен на паузу";
// The note left when a poll finds the network no longer trusted and the watcher starts the tunnel.
const std::string kUntrusted = "🛡 Недоверенная сеть: включаем VPN";

// Every test gets a ready app from make() in SetUp; tests that change the poll interval, the Wi-Fi
// reader or the clock call make() again so the rebuilt app picks those up.
class WifiWatcherTest : public test::AppWithCore {
 protected:
  void SetUp() override {
    AppWithCore::SetUp();
    make();
  }

  // By default each poll reads the name that setWifi last set. The connect callback passes token,
  // flags and ticket straight to the app's connectNow, so when the watcher decides to start the
  // tunnel, it shows in running().
  std::unique_ptr<WifiWatcher> watcher(std::function<std::string()> name = {}) {
    if (!name) name = [this] { return wifi(); };
    return std::make_unique<WifiWatcher>(
        app_->state(), *controller_, std::move(name),
        [this](const std::string& token, bool familySafe, bool adBlock, uint64_t ticket) {
          app_->connection().connectNow(token, familySafe, adBlock, ticket);
        });
  }

  // Clearing the note here means each check sees only the note written by that case's own polls.
  void settings(bool automation, std::vector<std::string> trusted) {
    ASSERT_TRUE(app_->state().update([&](AppData& d) {
      d.saved.AutoConnectUntrusted = automation;
      d.saved.TrustedWiFi = trusted;
      d.note.clear();
    }));
  }
};

TEST_F(WifiWatcherTest, ReactsToChangesOfTheNetworkOnly) {
  struct Case {
    const char* name;
    bool automation;
    bool token;    // a token is saved
    bool running;  // the tunnel runs before the change
    std::string from, to;
    bool runningAfter;
    std::string note;
  };
  // The trusted list is {"home", "Office"}, so "Home" matches only if case is ignored, and " HOME
  // " shows that surrounding spaces are ignored too. An empty name (on a cable) counts as
  // untrusted. A note appears only when the tunnel's state actually changes.
  const Case cases[] = {
      {"joins a trusted network", true, true, true, "Cafe", "Home", false, kPausedHome},
      {"trusted, names compared loosely", true, true, true, "Cafe", " HOME ", false,
       "🏠 Доверенный Wi-Fi (« HOME »): VPN поставлен на паузу"},
      {"joins an untrusted network", true, true, false, "Home", "Cafe", true, kUntrusted},
      {"leaves Wi-Fi for a cable", true, true, false, "Home", "", true, kUntrusted},
      {"trusted to trusted, VPN stopped", true, true, false, "Home", "Office", false, ""},
      {"untrusted, VPN already on", true, true, true, "Home", "Cafe", true, ""},
      {"no change on a trusted network", true, true, true, "Home", "Home", true, ""},
      {"automation off, untrusted", false, true, false, "Home", "Cafe", false, ""},
      {"automation off, trusted", false, true, true, "Cafe", "Home", true, ""},
      {"no token", true, false, false, "Home", "Cafe", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The state is set explicitly for every case because the case before may have left the tunnel
    // running.
    if (c.running) {
      app_->connection().connectNow(kAppToken, true, false);
      ASSERT_TRUE(running());
    } else {
      app_->connection().disconnect();
    }
    ASSERT_TRUE(app_->state().update([&](AppData& d) {
      d.saved.Token = c.token ? kAppToken : "";
      d.saved.FamilySafe = true;
    }));
    settings(c.automation, {"home", "Office"});
    setWifi(c.from);
    // A new watcher for each case, so the network it remembers comes from this case and not from
    // the one before.
    auto w = watcher();
    w->poll();  // the starting point
    EXPECT_EQ(running(), c.running) << "the first read does nothing";
    setWifi(c.to);
    w->poll();
    EXPECT_EQ(running(), c.runningAfter);
    EXPECT_EQ(state().note, c.note);
    EXPECT_EQ(state().lastErr, "");
    // Pausing on a trusted network is open-ended: pauseUntil keeps its default time point rather
    // than gaining a deadline.
    EXPECT_EQ(state().pauseUntil, std::chrono::system_clock::time_point{}) << "no timed pause";
  }
}

TEST_F(WifiWatcherTest, ChangesSeenWhileTheAutomationWasOffAreNotActedOnLater) {
  app_->connection().connectNow(kAppToken, false, false);
  app_->connection().disconnect();
  settings(false, {"Home"});
  setWifi("Home");
  auto w = watcher();
  w->poll();
  setWifi("Cafe");
  // "Cafe" is recorded as the current network even though automation is off. The poll right after
  // automation is switched on therefore sees no change and leaves the tunnel stopped.
  w->poll();
  settings(true, {"Home"});
  w->poll();
  EXPECT_FALSE(running());
  EXPECT_EQ(state().note, "");
  // The next real change is.
  setWifi("Airport");
  w->poll();
  EXPECT_TRUE(running());
  EXPECT_EQ(state().note, kUntrusted);
}

TEST_F(WifiWatcherTest, TheAppWatcherFollowsTheNetworkAndStopsWithTheApp) {
  settings_.intervals.wifiWatch = 30ms;
  make();
  app_->connection().connectNow(kAppToken, false, false);
  ASSERT_TRUE(running());
  settings(true, {"Home"});
  setWifi("Cafe");
  int reads = 0;
  std::mutex m;
  // Reads are counted under a mutex because the watcher's own thread calls this while the test
  // thread checks the count.
  wifiName = [&] {
    std::lock_guard lock(m);
    ++reads;
    return wifi();
  };
  // With the manual clock, the watcher's waits between polls pass only when eventuallyAdvancing
  // moves time forward by the poll interval.
  appClock = &manualClock;
  make();
  app_->startWifiWatcher();
  const auto poll = settings_.intervals.wifiWatch;
  // Two reads means the starting read plus one regular poll of the same "Cafe", so a tunnel still
  // running here shows that the first read started nothing.
  EXPECT_TRUE(eventuallyAdvancing(poll, [&] {
    std::lock_guard lock(m);
    return reads >= 2;
  }));
  EXPECT_TRUE(running()) << "the starting network is not a change";

  setWifi("Home");
  EXPECT_TRUE(eventuallyAdvancing(poll, [&] { return !running(); }));
  EXPECT_TRUE(eventuallyAdvancing(poll, [&] { return state().note == kPausedHome; }));
  setWifi("Cafe");
  EXPECT_TRUE(eventuallyAdvancing(poll, [&] { return running(); }));
  EXPECT_TRUE(eventuallyAdvancing(poll, [&] { return state().note == kUntrusted; }));

  app_->stopBackground();
  // Nothing is left waiting for its next poll.
  EXPECT_EQ(manualClock.parked(), 0u);
  int after = 0;
  {
    std::lock_guard lock(m);
    after = reads;
  }
  // Moving the clock an hour, many poll intervals past, would wake any watcher still waiting; an
  // unchanged count shows that its thread has ended.
  manualClock.advance(1h);
  std::lock_guard lock(m);
  EXPECT_EQ(reads, after) << "no poll after shutdown";
}

TEST_F(WifiWatcherTest, ThroughTheSystemsWifiCommand) {
  test::StandinPath path("quillnet-wifi-watch");
  ASSERT_TRUE(path.ready());
#ifdef _WIN32
  const std::string tool = "netsh";
  auto listing = [](const std::string& ssid) {
    return "\r\nThere is 1 interface on the system:\r\n\r\n    Name                   : Wi-Fi\r\n"
           "    State                  : connected\r\n    SSID                   : " +
           ssid + "\r\n\r\n";
  };
#else
  const std::string tool = "nmcli";
  // Each line is an active flag and an SSID; the watcher must take the "yes:" line and skip the
  // inactive "Neighbours" one.
  auto listing = [](const std::string& ssid) { return "no:Neighbours\nyes:" + ssid + "\n"; };
#endif
  path.install({tool});
  path.answer(tool, listing("Cafe"));
  app_->connection().connectNow(kAppToken, false, false);
  ASSERT_TRUE(running());
  settings(true, {"Home"});
  // This watcher reads the name through the platform query that runs the tool, rather than through
  // the fixture's setWifi.
  auto w = watcher([] { return currentWifiSSID(); });
  w->poll();
  path.answer(tool, listing("Home"));
  w->poll();
  EXPECT_FALSE(running());
  EXPECT_EQ(state().note, kPausedHome);
  path.answer(tool, "", 1);  // the query fails: no Wi-Fi, an untrusted network
  w->poll();
  EXPECT_TRUE(running());
  EXPECT_EQ(state().note, kUntrusted);
}

}  // namespace
}  // namespace quillnet
