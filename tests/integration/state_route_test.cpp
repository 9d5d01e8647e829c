// "/api/state" over HTTP: the reply's bytes are those of the full snapshot encoded afresh,
// whatever changed in between (the presets, the profile and the server list are encoded
// once per version and reused), and the revision a page sends back leaves out only what it
// holds already.

#include <gtest/gtest.h>

#include <httplib.h>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/control_server.h"
#include "api/routes.h"
#include "app/desktop_app.h"
#include "core/app_config.h"
#include "core/presets.h"
#include "fixtures/gunzip.h"
#include "fixtures/temp_dir.h"

namespace quillnet {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kCsrf = "0123456789abcdef0123456789abcdef";
const std::string kKey = "fedcba9876543210fedcba9876543210";

// A subscription as the service sends it: VLESS Reality servers for both cores, with
// names that need escapes on the wire ("<", "&", Cyrillic).
std::shared_ptr<const AppConfigResp> realityProfile(int servers, const std::string& prefix) {
  json tags = json::array();
  json outbounds = json::array();
  json xray = json::array();
  for (int i = 0; i < servers; ++i) {
    const std::string tag = prefix + "-" + std::to_string(i);
    tags.push_back(tag);
    outbounds.push_back({{"type", "vless"},
                         {"tag", tag},
                         {"server", "203.0.113." + std::to_string(i % 250 + 1)},
                         {"server_port", 443},
                         {"uuid", "3f1c2b7e-9a4d-4c1e-8f2a-6b5d4e3c2a10"},
                         {"flow", "xtls-rprx-vision"},
                         {"tls",
                          {{"enabled", true},
                           {"server_name", "www.microsoft.com"},
                           {"utls", {{"enabled", true}, {"fingerprint", "chrome"}}},
                           {"reality",
                            {{"enabled", true},
                             {"public_key", "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw"},
                             {"short_id", "6ba85179e30d4fc2"}}}}}});
    xray.push_back(
        {{"tag", "x" + tag},
         {"protocol", "vless"},
         {"settings",
          {{"vnext", json::array({{{"address", "203.0.113.9"},
                                   {"port", 443},
                                   {"users", json::array({{{"id", "3f1c2b7e"},
                                                           {"flow", "xtls-rprx-vision"},
                                                           {"encryption", "none"}}})}}})}}},
         {"streamSettings",
          {{"network", "tcp"},
           {"security", "reality"},
           {"realitySettings",
            {{"serverName", "www.microsoft.com"},
             {"fingerprint", "chrome"},
             {"publicKey", "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw"},
             {"shortId", "6ba85179e30d4fc2"}}}}}});
  }
  json members = json::array({"auto"});
  for (const auto& t : tags) members.push_back(t);
  json all = json::array(
      {{{"type", "selector"}, {"tag", "Quillnet"}, {"outbounds", members}, {"default", "auto"}},
       {{"type", "urltest"}, {"tag", "auto"}, {"outbounds", tags}}});
  for (auto& o : outbounds) all.push_back(o);
  all.push_back({{"type", "direct"}, {"tag", "direct"}});
  json p = {{"status", "active"},
            {"user_id", 42},
            {"username", "Мария <admin> & co"},
            {"singbox_config",
             {{"inbounds", json::array({{{"type", "mixed"}, {"listen_port", 2080}}})},
              {"outbounds", all},
              {"route", {{"final", "Quillnet"}}}}},
            {"xray_outbounds", xray}};
  return std::make_shared<const AppConfigResp>(decodeAppConfig(p.dump()));
}

class StateRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::makeTempDir("quillnet-state-route");
    ASSERT_FALSE(dir_.empty());
    app_ = std::make_unique<desktopApp>(dir_.string(), "hwid-12345", kCsrf, defaultSettings());
    server_ = std::make_unique<ControlServer>(kCsrf, kKey, servePage);
    registerShellRoutes(*server_, *app_, [](const std::string&) { return true; });
    registerConnectionRoutes(*server_, *app_);
    registerSettingsRoutes(*server_, *app_);
    auto p = server_->listen();
    ASSERT_TRUE(p);
    port_ = *p;
    server_->start();
  }
  void TearDown() override {
    server_->stop();
    server_.reset();
    app_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string get(const std::string& target) {
    httplib::Client c("127.0.0.1", port_);
    auto r = c.Get(target, httplib::Headers{{"X-Quillnet-Key", kKey},
                                            {"Host", "127.0.0.1:" + std::to_string(port_)}});
    if (!r || r->status != 200) {
      ADD_FAILURE() << target << " failed";
      return {};
    }
    return r->body;
  }
  json getJson(const std::string& target) { return json::parse(get(target)); }
  // The reply as it came, not decoded, to a client that sends this Accept-Encoding.
  httplib::Result getEncoded(const std::string& target, const std::string& acceptEncoding) {
    httplib::Client c("127.0.0.1", port_);
    c.set_decompress(false);
    return c.Get(target, httplib::Headers{{"X-Quillnet-Key", kKey},
                                          {"Host", "127.0.0.1:" + std::to_string(port_)},
                                          {"Accept-Encoding", acceptEncoding}});
  }
  // The reply to a browser, decoded as a browser does; empty when it is not valid gzip.
  std::string getAsBrowser(const std::string& target) {
    auto r = getEncoded(target, "gzip, deflate, br");
    if (!r || r->status != 200 || r->get_header_value("Content-Encoding") != "gzip") {
      ADD_FAILURE() << target << ": no gzip reply";
      return {};
    }
    return test::gunzip(r->body).value_or("");
  }
  json postJson(const std::string& target, const std::string& body) {
    httplib::Client c("127.0.0.1", port_);
    auto r = c.Post(target,
                    httplib::Headers{{"X-Quillnet-Key", kKey},
                                     {"X-CSRF-Token", kCsrf},
                                     {"Host", "127.0.0.1:" + std::to_string(port_)}},
                    body, "application/json");
    if (!r || r->status != 200) {
      ADD_FAILURE() << target << " failed";
      return json::object();
    }
    return json::parse(r->body);
  }

  void edit(const AppState::Edit& e) { (void)app_->state().update(e); }

  fs::path dir_;
  std::unique_ptr<desktopApp> app_;
  std::unique_ptr<ControlServer> server_;
  int port_ = 0;
};

// After every kind of change the plain reply is byte for byte the full snapshot encoded
// afresh: a text kept from an earlier version shows up as a difference here.
TEST_F(StateRouteTest, PlainReplyIsTheFullSnapshotAfterEveryChange) {
  const auto first = realityProfile(40, "nl");
  const auto second = realityProfile(41, "de");
  auto servicePresets = std::make_shared<const std::vector<RoutingPreset>>(
      std::vector<RoutingPreset>{{"svc", {{"en", "Service"}, {"ru", "Сервис"}}, {"svc.example"}}});
  const std::vector<std::pair<std::string, AppState::Edit>> steps = {
      {"first start", [](AppData&) {}},
      {"a profile", [&](AppData& d) { d.profile = first; }},
      {"the same again", [](AppData&) {}},
      {"the Xray core", [](AppData& d) { d.saved.Core = "xray"; }},
      {"downloaded presets", [&](AppData& d) { d.presets = servicePresets; }},
      {"another profile", [&](AppData& d) { d.profile = second; }},
      {"sing-box again", [](AppData& d) { d.saved.Core = "singbox"; }},
      {"an equal profile in a new value",
       [&](AppData& d) { d.profile = realityProfile(41, "de"); }},
      {"built-in presets", [](AppData& d) { d.presets = nullptr; }},
      {"no profile", [](AppData& d) { d.profile = nullptr; }},
  };
  for (const auto& [what, change] : steps) {
    SCOPED_TRACE(what);
    edit(change);
    // Twice: the first reply may encode, the second reuses.
    for (int round = 0; round < 2; ++round) {
      const std::string body = get("/api/state");
      ASSERT_EQ(body, encodeReply(app_->snapshot()));
      // A browser gets the same bytes gzip-encoded, from parts compressed once per version.
      ASSERT_EQ(getAsBrowser("/api/state"), body);
    }
  }
}

// Which form a client gets: gzip only when it takes gzip and the reply carries the large
// parts; a page at the current revision gets its small reply plain. Either way the reply
// says that its form depends on Accept-Encoding.
TEST_F(StateRouteTest, GzipOnlyWhereTheClientTakesItAndTheLargePartsCome) {
  edit([](AppData& d) { d.profile = realityProfile(300, "nl"); });
  const std::string plain = get("/api/state");
  const std::string rev = getJson("/api/state?since=")["revision"];
  struct Case {
    std::string target;
    std::string acceptEncoding;
    bool gzip;
  };
  const std::vector<Case> cases = {
      {"/api/state", "gzip, deflate, br", true},
      {"/api/state", "", false},
      {"/api/state", "br", false},
      {"/api/state", "gzip;q=0, *", false},
      {"/api/state?since=", "gzip", true},
      {"/api/state?since=1", "gzip", true},
      {"/api/state?since=" + rev, "gzip", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " [" + c.acceptEncoding + "]");
    auto r = getEncoded(c.target, c.acceptEncoding);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Vary"), "Accept-Encoding");
    EXPECT_EQ(r->has_header("Content-Encoding"), c.gzip);
    const std::string body = c.gzip ? test::gunzip(r->body).value_or("not gzip") : r->body;
    const json s = json::parse(body);
    EXPECT_EQ(s.contains("servers"), c.target.find(rev) == std::string::npos);
    if (c.target == "/api/state") {
      EXPECT_EQ(body, plain);
    }
    if (c.gzip) {
      EXPECT_LT(r->body.size(), body.size() / 5) << "the large parts are not compressed";
    }
  }
}

// The revision sent back: which keys come back for each value of "since".
TEST_F(StateRouteTest, SinceLeavesOutOnlyWhatThePageHolds) {
  edit([](AppData& d) { d.profile = realityProfile(5, "nl"); });
  const json plain = getJson("/api/state");
  ASSERT_FALSE(plain.contains("revision"));
  ASSERT_EQ(plain.size(), 42u);

  const json first = getJson("/api/state?since=");
  ASSERT_TRUE(first["revision"].is_string());
  const std::string rev = first["revision"];
  const std::string stale = std::to_string(std::stoull(rev) - 1);

  struct Case {
    std::string since;
    bool full;
  };
  const std::vector<Case> cases = {
      {rev, false}, {stale, true}, {"garbage", true}, {"0", true}, {"", true}, {rev + "0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("since=" + c.since);
    json s = getJson("/api/state?since=" + c.since);
    EXPECT_EQ(s["revision"], rev);
    for (const char* key : {"presets", "profile", "servers"}) {
      EXPECT_EQ(s.contains(key), c.full) << key;
    }
    // Everything else is there, as in the plain reply.
    EXPECT_EQ(s.size(), c.full ? 43u : 40u);
    for (auto it = plain.begin(); it != plain.end(); ++it) {
      if (s.contains(it.key())) {
        EXPECT_EQ(s[it.key()], it.value()) << it.key();
      }
    }
  }

  // Any change of the three gives a new revision and the new content to a page at the old
  // one; the new revision then leaves them out again.
  const std::vector<std::pair<std::string, AppState::Edit>> changes = {
      {"profile", [](AppData& d) { d.profile = realityProfile(6, "de"); }},
      {"core", [](AppData& d) { d.saved.Core = "xray"; }},
      {"presets",
       [](AppData& d) {
         d.presets = std::make_shared<const std::vector<RoutingPreset>>(
             std::vector<RoutingPreset>{{"svc", {{"en", "Service"}}, {"svc.example"}}});
       }},
  };
  std::vector<std::string> seen{rev};
  std::string held = rev;
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    edit(change);
    json s = getJson("/api/state?since=" + held);
    ASSERT_TRUE(s.contains("servers"));
    EXPECT_EQ(s["servers"], getJson("/api/state")["servers"]);
    EXPECT_EQ(s["presets"], getJson("/api/state")["presets"]);
    const std::string now = s["revision"];
    EXPECT_EQ(std::count(seen.begin(), seen.end(), now), 0) << now;
    seen.push_back(now);
    EXPECT_FALSE(getJson("/api/state?since=" + now).contains("servers"));
    held = now;
  }
  EXPECT_EQ(getJson("/api/state")["active_core"], "xray");
}

// Changes that leave the three parts alone keep the revision: the page's poll stays small
// while the counters, messages and settings move.
TEST_F(StateRouteTest, OtherChangesKeepTheRevision) {
  edit([](AppData& d) { d.profile = realityProfile(3, "nl"); });
  const std::string rev = getJson("/api/state?since=")["revision"];
  edit([](AppData& d) {
    d.note = "Сервер сменён";
    d.saved.KillSwitch = true;
  });
  json s = getJson("/api/state?since=" + rev);
  EXPECT_EQ(s["revision"], rev);
  EXPECT_FALSE(s.contains("servers"));
  EXPECT_EQ(s["note"], "Сервер сменён");
  EXPECT_EQ(s["kill_switch"], true);
}

// A route that changes something replies as the poll is answered: a page that sends the
// revision it holds gets the change without the large parts it has; a request without one
// gets the whole snapshot, as before.
TEST_F(StateRouteTest, ChangingRoutesLeaveOutWhatThePageHolds) {
  edit([](AppData& d) { d.profile = realityProfile(40, "nl"); });
  const std::string rev = getJson("/api/state?since=")["revision"];
  struct Case {
    const char* path;
    const char* body;
    const char* key;  // what the change shows in
    json value;
  };
  const std::vector<Case> cases = {
      {"/api/lang", R"({"lang":"en"})", "lang", "en"},
      {"/api/split", R"({"mode":"include","domains":["example.org"]})", "split_mode", "include"},
      {"/api/disconnect", "{}", "running", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const json held = postJson(std::string(c.path) + "?since=" + rev, c.body);
    EXPECT_EQ(held[c.key], c.value);
    EXPECT_EQ(held["revision"], rev);
    for (const char* key : {"presets", "profile", "servers"})
      EXPECT_FALSE(held.contains(key)) << key;

    const json whole = postJson(c.path, c.body);
    EXPECT_FALSE(whole.contains("revision"));
    EXPECT_EQ(whole["servers"].size(), 41u);
    json rest = whole;
    for (const char* key : {"presets", "profile", "servers"}) rest.erase(key);
    json heldRest = held;
    heldRest.erase("revision");
    heldRest.erase("csrf");
    rest.erase("csrf");
    EXPECT_EQ(heldRest, rest) << "the same snapshot but for the parts left out";

    // A page at another revision gets them all.
    const json stale = postJson(std::string(c.path) + "?since=1", c.body);
    EXPECT_EQ(stale["servers"], whole["servers"]);
  }
}

}  // namespace
}  // namespace quillnet
