// The settings routes over HTTP: how each request body is read and normalised, what is
// saved, and the snapshot that comes back. No core runs here, so nothing reconnects.

#include <gtest/gtest.h>

#include <httplib.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/control_server.h"
#include "api/routes.h"
#include "app/desktop_app.h"
#include "core/settings_table.h"
#include "fixtures/eventually.h"
#include "fixtures/temp_dir.h"
#include "service/state_file.h"
#include "util/files.h"
#include "util/log.h"

namespace quillnet {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kCsrf = "0123456789abcdef0123456789abcdef";
const std::string kKey = "fedcba9876543210fedcba9876543210";

class SettingsRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::makeTempDir("quillnet-settings");
    ASSERT_FALSE(dir_.empty());
    start();
  }
  void TearDown() override {
    stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Makes the application (reading "state.json" of the folder) and serves its routes.
  void start() {
    AppServices s;
    // Read in the background too: guarded.
    s.wifiName = [this] {
      std::lock_guard lock(wifiMu_);
      return wifi_;
    };
    s.autostartEnabled = [this] { return autostart_.load(); };
    s.setAutostart = [this](bool on) -> Status {
      if (autostartFails_) return fail("reg: access denied");
      autostart_ = on;
      return {};
    };
    app_ = std::make_unique<desktopApp>(dir_.string(), "hwid-12345", kCsrf, defaultSettings(), s);
    server_ = std::make_unique<ControlServer>(kCsrf, kKey, servePage);
    registerShellRoutes(*server_, *app_, [](const std::string&) { return true; });
    registerConnectionRoutes(*server_, *app_);
    registerSettingsRoutes(*server_, *app_);
    auto p = server_->listen();
    ASSERT_TRUE(p);
    port_ = *p;
    server_->start();
  }
  void stop() {
    if (server_) server_->stop();
    server_.reset();
    app_.reset();
  }

  json call(const std::string& path, const std::string& body = "",
            const std::string& method = "POST") {
    httplib::Client c("127.0.0.1", port_);
    httplib::Headers h{{"X-CSRF-Token", kCsrf},
                       {"X-Quillnet-Key", kKey},
                       {"Host", "127.0.0.1:" + std::to_string(port_)}};
    auto r = method == "POST" ? c.Post(path, h, body, "application/json") : c.Get(path, h);
    if (!r || r->status != 200) {
      ADD_FAILURE() << path << " " << body << " failed";
      return json();
    }
    return json::parse(r->body);
  }

  void setWifi(const std::string& name) {
    std::lock_guard lock(wifiMu_);
    wifi_ = name;
  }

  fs::path dir_;
  std::mutex wifiMu_;
  std::string wifi_;
  std::atomic<bool> autostart_{false};
  std::atomic<bool> autostartFails_{false};
  std::unique_ptr<desktopApp> app_;
  std::unique_ptr<ControlServer> server_;
  int port_ = 0;
};

TEST_F(SettingsRoutesTest, FirstStartSnapshotHasExactlyItsKeys) {
  json s = call("/api/state", "", "GET");
  ASSERT_EQ(s.size(), 42u) << s.dump();
  EXPECT_EQ(s["core"], "singbox");
  EXPECT_EQ(s["active_core"], "singbox");
  EXPECT_EQ(s["split_mode"], "exclude");
  EXPECT_EQ(s["update_channel"], "stable");
  for (const char* on :
       {"ru_bypass", "lan_bypass", "auto_heal", "smart_multi_region", "auto_update"}) {
    EXPECT_EQ(s[on], true) << on;
  }
  for (const char* none : {"profile", "update", "servers"}) EXPECT_TRUE(s[none].is_null()) << none;
  EXPECT_EQ(s["paused_until"], 0);
  EXPECT_EQ(s["autostart"], false);
  EXPECT_EQ(s["current_ssid"], "");
  ASSERT_TRUE(s["presets"].is_array());
  EXPECT_FALSE(s["presets"].empty());
  EXPECT_TRUE(s["presets"][0].contains("titles"));
}

TEST_F(SettingsRoutesTest, SplitListsAreNormalisedAndModeChecked) {
  json s = call("/api/split",
                R"({"apps":["Telegram.exe","telegram.EXE"," "],"domains":[" .Example.COM ",)"
                R"("example.com",""],"mode":"include"})");
  EXPECT_EQ(s["excluded_apps"], json({"Telegram.exe"}));
  EXPECT_EQ(s["split_domains"], json({"example.com"}));
  EXPECT_EQ(s["split_mode"], "include");

  // Only the mode, in other letter case: nothing changes.
  s = call("/api/exclude", R"({"mode":"EXCLUDE"})");
  EXPECT_EQ(s["split_mode"], "include");
  EXPECT_EQ(s["excluded_apps"], json({"Telegram.exe"}));

  // null leaves a list alone; an empty list clears it.
  s = call("/api/split", R"({"apps":null,"domains":[]})");
  EXPECT_EQ(s["excluded_apps"], json({"Telegram.exe"}));
  EXPECT_TRUE(s["split_domains"].is_null());
  EXPECT_EQ(loadStateFile(dir_.string()).ExcludedApps, std::vector<std::string>{"Telegram.exe"});
}

TEST_F(SettingsRoutesTest, SimpleSettings) {
  struct Case {
    const char* path;
    const char* body;
    const char* key;
    json want;
  };
  const Case cases[] = {
      {"/api/lang", R"({"lang":"pt"})", "lang", "pt"},
      {"/api/lang", R"({"lang":"PT"})", "lang", "ru"},
      {"/api/lang", R"({"lang":"xx"})", "lang", "ru"},
      {"/api/bypass", "", "ru_bypass", false},
      {"/api/bypass", R"({"ru_bypass":true})", "ru_bypass", true},
      {"/api/channel", R"({"channel":"beta"})", "update_channel", "beta"},
      {"/api/channel", R"({"channel":"nightly"})", "update_channel", "stable"},
      {"/api/update/auto", R"({"on":false})", "auto_update", false},
      {"/api/update/auto", "not json", "auto_update", false},
      {"/api/update/auto", R"({"on":true})", "auto_update", true},
      {"/api/presets", R"({"presets":["ai"," ai","ai"]})", "split_presets",
       json({"ai", " ai", "ai"})},
      // No list clears the setting; a list sent empty stays [] for this run.
      {"/api/presets", "", "split_presets", nullptr},
      {"/api/presets", R"({"presets":["ai"]})", "split_presets", json({"ai"})},
      {"/api/presets", R"({"presets":null})", "split_presets", nullptr},
      {"/api/presets", R"({"presets":[]})", "split_presets", json::array()},
      {"/api/tun", R"({"stealth_mode":true,"fake_dns":false})", "fake_dns", true},
      {"/api/tun", R"({"stealth_mode":false})", "fake_dns", true},
      {"/api/tun", R"({"lan_bypass":false,"tun_mode":"yes"})", "lan_bypass", false},
  };
  for (const auto& c : cases) {
    json s = call(c.path, c.body);
    EXPECT_EQ(s[c.key], c.want) << c.path << " " << c.body;
  }
  EXPECT_EQ(call("/api/state", "", "GET")["tun_mode"], false) << "a string is no switch";
}

TEST_F(SettingsRoutesTest, AutostartReadsBackFromTheSystem) {
  json s = call("/api/autostart", R"({"on":true})");
  EXPECT_EQ(s["autostart"], true) << "shown at once, not after the cache runs out";
  EXPECT_EQ(s["error"], "");
  autostartFails_ = true;
  s = call("/api/autostart", R"({"on":false})");
  EXPECT_EQ(s["error"], "Автозапуск: reg: access denied");
  EXPECT_EQ(s["autostart"], true);
  EXPECT_FALSE(fs::exists(dir_ / "state.json")) << "the system is the only record";
}

TEST_F(SettingsRoutesTest, TrustedWifi) {
  setWifi("Home");
  json s = call("/api/trusted-wifi", R"({"trusted_wifi":[" home ","HOME","Office",""]})");
  EXPECT_EQ(s["trusted_wifi"], json({"home", "Office"}));
  EXPECT_EQ(s["current_ssid"], "Home");

  s = call("/api/trusted-wifi", R"({"add_current":true,"trusted_wifi":[]})");
  EXPECT_EQ(s["trusted_wifi"], json({"home", "Office"})) << "already trusted in other case";

  s = call("/api/trusted-wifi", R"({"auto_connect_untrusted":true})", "GET");
  EXPECT_EQ(s["auto_connect_untrusted"], false) << "a GET changes nothing";

  setWifi("");
  s = call("/api/trusted-wifi", R"({"add_current":true,"trusted_wifi":[],)"
                                R"("auto_connect_untrusted":true})");
  EXPECT_TRUE(s["trusted_wifi"].is_null()) << "not on Wi-Fi: the given list applies";
  EXPECT_EQ(s["auto_connect_untrusted"], true);
}

// Every setting the page sees, set through its route: the reply shows it, "state.json" holds
// it under the row's own key (negated rows negated), and a restart reads it back.
TEST_F(SettingsRoutesTest, EverySettingAgreesAcrossRouteSnapshotFileAndRestart) {
  struct RouteCase {
    std::string path;
    std::string body;
    json shown;  // away from the first start's value, so that the file must hold it
  };
  std::map<std::string, RouteCase> byPageKey = {
      {"token", {"/api/connect", R"({"token":" tok-rt "})", "tok-rt"}},
      {"family_safe", {"/api/connect", R"({"token":"t","family_safe":true})", true}},
      {"adblock", {"/api/connect", R"({"token":"t","adblock":true})", true}},
      {"ru_bypass", {"/api/bypass", R"({"ru_bypass":false})", false}},
      {"selected_server", {"/api/server", R"({"tag":" nl-1 "})", "nl-1"}},
      {"core", {"/api/core", R"({"core":"xray"})", "xray"}},
      {"split_mode", {"/api/split", R"({"mode":"include"})", "include"}},
      {"excluded_apps", {"/api/split", R"({"apps":["a.exe"]})", json({"a.exe"})}},
      {"split_domains", {"/api/exclude", R"({"domains":["B.example"]})", json({"b.example"})}},
      {"split_presets", {"/api/presets", R"({"presets":["ai"]})", json({"ai"})}},
      {"update_channel", {"/api/channel", R"({"channel":"beta"})", "beta"}},
      {"trusted_wifi", {"/api/trusted-wifi", R"({"trusted_wifi":["Home"]})", json({"Home"})}},
      {"auto_connect_untrusted", {"/api/trusted-wifi", R"({"auto_connect_untrusted":true})", true}},
      {"lang", {"/api/lang", R"({"lang":"de"})", "de"}},
      {"auto_update", {"/api/update/auto", R"({"on":false})", false}},
  };
  const json first = call("/api/state", "", "GET");
  // The protection switches all go through "/api/tun" by their page keys: each is turned
  // away from its first-start value.
  for (const SettingRow& row : savedSettingRows()) {
    if (!row.protection) continue;
    const std::string key(row.pageKey);
    ASSERT_TRUE(first[key].is_boolean()) << key;
    const bool flipped = !first[key].get<bool>();
    byPageKey[key] = {"/api/tun", json{{key, flipped}}.dump(), flipped};
  }

  for (const SettingRow& row : savedSettingRows()) {
    if (row.pageKey.empty()) continue;
    const std::string pageKey(row.pageKey);
    SCOPED_TRACE(pageKey);
    const auto found = byPageKey.find(pageKey);
    if (found == byPageKey.end()) {
      ADD_FAILURE() << "no route sets this setting in the test";
      continue;
    }
    const RouteCase c = found->second;
    byPageKey.erase(found);
    // A fresh start for each: nothing left from the previous row.
    stop();
    fs::remove(dir_ / "state.json");
    start();
    ASSERT_NE(first[pageKey], c.shown) << "the case changes nothing";

    EXPECT_EQ(call(c.path, c.body)[pageKey], c.shown) << c.path << " " << c.body;

    const auto text = readFile(dir_ / "state.json");
    ASSERT_TRUE(text) << "nothing saved";
    const json file = json::parse(*text);
    const json stored = row.negated ? json(!c.shown.get<bool>()) : c.shown;
    EXPECT_EQ(file.value(std::string(row.key), json()), stored) << *text;

    stop();
    start();
    EXPECT_EQ(call("/api/state", "", "GET")[pageKey], c.shown) << "after a restart";
  }
  for (const auto& [key, c] : byPageKey) ADD_FAILURE() << key << ": no such setting";
}

TEST_F(SettingsRoutesTest, ConnectionRoutesWithoutACore) {
  json s = call("/api/connect", R"({"token":"  ","ru_bypass":false})");
  EXPECT_EQ(s["error"], "Укажите ссылку подписки или токен");
  EXPECT_EQ(s["ru_bypass"], false);
  EXPECT_EQ(s["running"], false);

  s = call("/api/refresh");
  EXPECT_EQ(s["note"], "Не удалось обновить: нет ссылки подписки");

  s = call("/api/scenario", R"({"id":" Stream "})");
  EXPECT_EQ(s["note"], "🎬 Сценарий «YouTube 4K»: быстрый поток + FakeDNS");
  EXPECT_EQ(s["fake_dns"], true);

  s = call("/api/core", R"({"core":"xray"})");
  EXPECT_EQ(s["core"], "xray");
  EXPECT_EQ(s["active_core"], "singbox") << "no profile with Xray servers";

  s = call("/api/rotate-ip");
  EXPECT_EQ(s["selected_server"], "") << "no servers: nothing changes";

  s = call("/api/pause", R"({"minutes":15})");
  EXPECT_GT(s["paused_until"].get<int64_t>(), 0);
  s = call("/api/pause", R"({"minutes":-1})");
  EXPECT_EQ(s["paused_until"], 0);

  EXPECT_EQ(call("/api/ping", "", "GET"), json::object());
}

// A system command that answers only once the test lets it: "reg" under Wine, a slow nmcli.
class HeldCommand {
 public:
  explicit HeldCommand(std::string answer) : answer_(std::move(answer)) {}
  std::string run() {
    std::unique_lock lock(mu_);
    ++calls_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return released_; });
    return answer_;
  }
  bool waitCalled() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [this] { return calls_ > 0; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const std::string answer_;
  int calls_ = 0;
  bool released_ = false;
};

using test::eventually;

TEST(SnapshotFacts, TheSnapshotAnswersWhileASystemCommandHangs) {
  struct Case {
    const char* name;
    bool wifiHangs;  // false: the autostart query hangs
  };
  for (const Case& c : {Case{"Wi-Fi name", true}, Case{"autostart", false}}) {
    SCOPED_TRACE(c.name);
    const fs::path dir = test::makeTempDir("quillnet-facts");
    ASSERT_FALSE(dir.empty());
    HeldCommand command(c.wifiHangs ? "Cafe" : "on");
    AppServices s;
    if (c.wifiHangs) {
      s.wifiName = [&] { return command.run(); };
    } else {
      s.autostartEnabled = [&] { return command.run() == "on"; };
    }
    s.factsInterval = std::chrono::hours(1);  // only the first read, made at start
    {
      desktopApp app(dir.string(), "hwid-12345", kCsrf, defaultSettings(), s);
      const bool asked = command.waitCalled();
      std::future<OrderedJson> snapshot;
      bool answered = false;
      if (asked) {
        snapshot = std::async(std::launch::async, [&] { return app.snapshot(); });
        answered = snapshot.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
      }
      command.release();
      EXPECT_TRUE(asked) << "the fact is read in the background from the start";
      EXPECT_TRUE(answered) << "the snapshot waited for the command";
      if (asked) {
        const OrderedJson first = snapshot.get();
        EXPECT_EQ(first["current_ssid"], "") << "nothing known yet";
        EXPECT_EQ(first["autostart"], false);
      }
      // The answer shows once it has come.
      EXPECT_TRUE(eventually([&] {
        const OrderedJson now = app.snapshot();
        return c.wifiHangs ? now["current_ssid"] == "Cafe" : now["autostart"] == true;
      }));
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
}

TEST(StateFile, ACorruptFileIsKeptAsBadBeforeTheNextSaveReplacesIt) {
  struct Case {
    const char* name;
    std::string text;
    bool keptAside;
  };
  const Case cases[] = {
      {"cut short", "{\n  \"token\": \"https://svc.example/sub/abc\",\n  \"fam", true},
      {"empty", "", true},
      {"not an object", "[\"token\"]", true},
      {"binary", std::string("\x00\xff\x01garbage", 10), true},
      {"good", "{\"token\": \"tok\", \"lang\": \"en\"}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = test::makeTempDir("quillnet-badstate");
    ASSERT_FALSE(dir.empty());
    {
      std::ofstream out(dir / "state.json", std::ios::binary);
      out << c.text;
    }
    {
      desktopApp app(dir.string(), "hwid-12345", kCsrf, defaultSettings(), {});
      app.settingsFlow().setLanguage("de");
    }
    const auto bad = readFile(dir / "state.json.bad");
    const savedState now = loadStateFile(dir.string());
    EXPECT_EQ(now.Lang, "de");
    if (c.keptAside) {
      ASSERT_TRUE(bad) << "the original is gone";
      EXPECT_EQ(*bad, c.text);
      EXPECT_EQ(now.Token, "");
      const auto log = recentLogLines();
      EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& line) {
        return line.find("kept as state.json.bad") != std::string::npos;
      })) << "the log says so";
    } else {
      EXPECT_FALSE(bad) << "a good file is not set aside";
      EXPECT_EQ(now.Token, "tok");
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
}

}  // namespace
}  // namespace quillnet
