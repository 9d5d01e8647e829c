// The account and tool routes over HTTP, with the fake service as every service base: device
// changes and their errors in the snapshot, pairing with its 400 and 502 replies, the
// diagnostics upload, and the exit-address check (directly, and through a local proxy).
#include <gtest/gtest.h>

#include <httplib.h>
#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "api/control_server.h"
#include "api/routes.h"
#include "app/desktop_app.h"
#include "fixtures/fake_service.h"
#include "fixtures/sample_profile.h"
#include "fixtures/temp_dir.h"
#include "fixtures/versions.h"
#include "service/state_file.h"
#include "tunnel/check_ip.h"
#include "util/build_info.h"
#include "util/socket.h"

namespace quillnet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeReply;

// Sent by request() as the X-CSRF-Token and X-Quillnet-Key headers, and given to both the app and
// the control server.
const std::string kCsrf = "0123456789abcdef0123456789abcdef";
const std::string kKey = "fedcba9876543210fedcba9876543210";

// Opens a loopback listener, keeps its port and closes it, so connections to that port should be
// refused; if listening fails, port 1 is used instead.
int closedPort() {
  auto l = listenLoopback(1);
  if (!l) return 1;
  const int port = l->port;
  closeSocket(l->handle);
  return port;
}

class AccountRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::makeTempDir("quillnet-account-routes");
    ASSERT_FALSE(dir_.empty());
    Settings s = defaultSettings();
    // One fake service serves as the only endpoint, the probe URL and most check-ip targets.
    s.endpoints = {svc_.base()};
    s.probeUrl = svc_.base() + "/generate_204";
    // The expected outcomes are ok for YouTube (204) and ChatGPT (200 HTML). Telegram fails on the
    // closed port and Google fails on /busy, which answers 503.
    s.checkIpTargets = {{"YouTube", svc_.base() + "/generate_204"},
                        {"ChatGPT", svc_.base() + "/"},
                        {"Telegram", "http://127.0.0.1:" + std::to_string(closedPort()) + "/"},
                        {"Google", svc_.base() + "/busy"}};
    // The app gets only a raw pointer to the client, so the fixture owns it for the whole test.
    client_ = std::make_unique<ServiceClient>(s, ServiceTimeouts{3000ms, 3000ms, 1000ms});
    AppServices services;
    services.service = client_.get();
    // The app's own hwid is "hwid-1", the first device in holdProfileWithDevices.
    app_ = std::make_unique<desktopApp>(dir_.string(), "hwid-1", kCsrf, s, services);
    server_ = std::make_unique<ControlServer>(kCsrf, kKey, servePage);
    // The shell routes get a callback that accepts every string it is given.
    registerShellRoutes(*server_, *app_, [](const std::string&) { return true; });
    registerAccountRoutes(*server_, *app_);
    registerToolRoutes(*server_, *app_);
    // The server must listen first to learn its port; start() then begins serving.
    auto p = server_->listen();
    ASSERT_TRUE(p);
    port_ = *p;
    server_->start();
  }
  void TearDown() override {
    // The server is stopped before the app that its routes were registered with is destroyed.
    server_->stop();
    app_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  httplib::Result request(const std::string& method, const std::string& path,
                          const std::string& body = "", bool withToken = true) {
    // Each request uses a new client. The Host header names the loopback port, the key is always
    // sent, and the CSRF token is left out only when withToken is false.
    httplib::Client c("127.0.0.1", port_);
    // Check-ip and diagnostics make outbound calls of their own, hence the long read timeout.
    c.set_read_timeout(30, 0);
    httplib::Headers h{{"Host", "127.0.0.1:" + std::to_string(port_)}, {"X-Quillnet-Key", kKey}};
    if (withToken) h.emplace("X-CSRF-Token", kCsrf);
    return method == "POST" ? c.Post(path, h, body, "application/json") : c.Get(path, h);
  }
  json call(const std::string& method, const std::string& path, const std::string& body = "") {
    auto r = request(method, path, body);
    // Any transport failure or non-200 status fails the test and returns a null JSON value.
    if (!r || r->status != 200) {
      ADD_FAILURE() << method << " " << path << " failed";
      return json();
    }
    return json::parse(r->body);
  }
  void holdProfileWithDevices() {
    // Two bound devices put into the app state give unlink and rename a list to change.
    AppConfigResp p;
    p.BoundDevices = std::vector<BoundDevice>{{"hwid-1", "desktop", "linux", "Мой", 1, 2},
                                              {"hwid-2", "android", "android", "Телефон", 3, 4}};
    auto shared = std::make_shared<const AppConfigResp>(std::move(p));
    ASSERT_TRUE(app_->state().update([&](AppData& d) { d.profile = shared; }));
  }
  static std::vector<std::string> deviceIds(const json& snapshot) {
    std::vector<std::string> ids;
    for (const auto& d : snapshot["profile"]["bound_devices"]) ids.push_back(d["hwid"]);
    return ids;
  }

  test::FakeService svc_;
  fs::path dir_;
  std::unique_ptr<ServiceClient> client_;
  std::unique_ptr<desktopApp> app_;
  std::unique_ptr<ControlServer> server_;
  int port_ = 0;
};

TEST_F(AccountRoutesTest, GuardsAndAMissingPairingCode) {
  // A missing code, a code of only spaces and an unrelated parameter all get the same plain-text
  // 400.
  for (const char* path : {"/api/pair/poll", "/api/pair/poll?code=%20%20", "/api/pair/poll?x=1"}) {
    auto r = request("GET", path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << path;
    EXPECT_EQ(r->body, "missing code\n");
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  }
  struct Refused {
    const char* method;
    const char* path;
    bool token;
  };
  // Action routes asked for with GET get 403 even with the token, and poll and check-ip get 403
  // without the token.
  for (const auto& c :
       {Refused{"GET", "/api/pair/poll?code=AB12", false}, Refused{"GET", "/api/pair/start", true},
        Refused{"GET", "/api/unlink", true}, Refused{"GET", "/api/device/rename", true},
        Refused{"GET", "/api/diag", true}, Refused{"GET", "/api/check-ip", false}}) {
    auto r = request(c.method, c.path, "", c.token);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403) << c.method << " " << c.path;
  }
  // None of the refused requests reached the service.
  EXPECT_TRUE(svc_.seen().empty());
}

TEST_F(AccountRoutesTest, PairStartRepliesTheCodeOrA502) {
  svc_.on("/api/tv/code", FakeReply{200, R"({"code":"AB12","expires_in":300,"status":"ok"})"});
  auto r = request("POST", "/api/pair/start");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The route writes its own JSON, with status, code and expires_in in that order and a trailing
  // newline, whatever order the service used.
  EXPECT_EQ(r->body, "{\"status\":\"ok\",\"code\":\"AB12\",\"expires_in\":300}\n");

  svc_.on("/api/tv/code", FakeReply{500, "{}"});
  r = request("POST", "/api/pair/start");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502);
  // A failed code request is a 502 carrying the cascade's error text.
  EXPECT_EQ(json::parse(r->body), (json{{"error", "HTTP 500"}, {"status", "error"}}));
}

TEST_F(AccountRoutesTest, LinkedPollKeepsTheSubscriptionLink) {
  // When the service returns both a token and a subscription link, the link is what the app keeps.
  const std::string link = svc_.base() + "/sub/tok-2";
  svc_.on(
      "/api/tv/poll/AB12",
      FakeReply{200,
                json{{"status", "linked"}, {"token", "tok-1"}, {"subscription_url", link}}.dump()});
  // The refresh fetches the profile by the link's last segment, tok-2.
  svc_.on("/api/app/config/tok-2", FakeReply{200, test::SampleProfile{}.json().dump()});
  // The spaces around the code are trimmed before polling.
  json r = call("GET", "/api/pair/poll?code=%20AB12%20");
  EXPECT_EQ(r["status"], "linked");
  EXPECT_EQ(r["token"], link);
  EXPECT_EQ(r["state"]["token"], link);
  EXPECT_TRUE(r["state"]["profile"].is_object()) << "refreshed before the reply";
  EXPECT_EQ(loadStateFile(dir_.string()).Token, link);
  EXPECT_EQ(svc_.hits("/api/app/config/tok-2"), 1u);
}

TEST_F(AccountRoutesTest, LinkedPollWithNothingToKeepSavesNothing) {
  // A whitespace-only token and an empty link leave nothing to store.
  svc_.on("/api/tv/poll/AB12",
          FakeReply{200, R"({"status":"linked","token":"  ","subscription_url":""})"});
  json r = call("GET", "/api/pair/poll?code=AB12");
  EXPECT_EQ(r["status"], "linked");
  EXPECT_EQ(r["token"], "");
  EXPECT_EQ(r["state"]["token"], "");
  EXPECT_FALSE(fs::exists(dir_ / "state.json"));
  // No config fetch is attempted with an empty token.
  EXPECT_EQ(svc_.hits("/api/app/config/"), 0u);

  // Any other status is passed on as it came; a failed poll is a 502.
  svc_.on("/api/tv/poll/AB12", FakeReply{404, ""});
  // Expired is passed on with empty token and link fields.
  EXPECT_EQ(call("GET", "/api/pair/poll?code=AB12"),
            (json{{"status", "expired"}, {"token", ""}, {"subscription_url", ""}}));
  svc_.on("/api/tv/poll/AB12", FakeReply{500, "{}"});
  auto failed = request("GET", "/api/pair/poll?code=AB12");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 502);
  EXPECT_EQ(json::parse(failed->body)["error"], "HTTP 500");
}

TEST_F(AccountRoutesTest, DeviceListChangesOnlyWhenTheServiceConfirms) {
  holdProfileWithDevices();
  const std::string remove = "/api/app/devices/remove/tok-9";
  struct Case {
    const char* what;
    FakeReply reply;
    std::string error;
    std::vector<std::string> devices;
  };
  // A 500 and an ok false both leave the list unchanged and set the error text in the snapshot.
  // Only a confirmed reply replaces the list with the one the service returned.
  const Case cases[] = {
      {"service error", {500, "{}"}, "не удалось отвязать устройство", {"hwid-1", "hwid-2"}},
      {"not confirmed",
       {200, R"({"ok":false,"bound_devices":[]})"},
       "не удалось отвязать устройство",
       {"hwid-1", "hwid-2"}},
      {"confirmed", {200, R"({"ok":true,"bound_devices":[{"hwid":"hwid-1"}]})"}, "", {"hwid-1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    svc_.on(remove, c.reply);
    json s = call("POST", "/api/unlink", R"({"token":"tok-9","hwid":"hwid-2"})");
    EXPECT_EQ(s["error"], c.error);
    EXPECT_EQ(deviceIds(s), c.devices);
  }
  // The remove request carries only the hwid; the token travels in the path.
  EXPECT_EQ(json::parse(svc_.seen().back().body), (json{{"hwid", "hwid-2"}}));

  svc_.on("/api/app/devices/rename/tok-9",
          FakeReply{200, R"({"ok":true,"bound_devices":[{"hwid":"hwid-1","label":"Дом"}]})"});
  json s = call("POST", "/api/device/rename", R"({"token":"tok-9","hwid":"hwid-1","label":"Дом"})");
  // After a confirmed rename, the snapshot shows the label the service returned.
  EXPECT_EQ(s["profile"]["bound_devices"][0]["label"], "Дом");
  EXPECT_EQ(json::parse(svc_.seen().back().body), (json{{"hwid", "hwid-1"}, {"label", "Дом"}}));
}

TEST_F(AccountRoutesTest, DiagnosticsUploadOnlyWhenAsked) {
  svc_.on("/api/app/version", FakeReply{200, "{}"});
  svc_.on("/generate_204", FakeReply{204, ""});
  svc_.on("/api/app/diag", FakeReply{200, R"({"ok":true,"code":"D-7"})"});

  json r = call("POST", "/api/diag", R"({"upload":false})");
  EXPECT_EQ(r["code"], "");
  // With these replies, all five diagnostic steps pass.
  ASSERT_EQ(r["report"]["steps"].size(), 5u);
  EXPECT_EQ(r["report"]["ok"], true) << r.dump();
  EXPECT_EQ(r["report"]["summary"], "5/5 проверок пройдено");
  // With upload false, nothing is sent to the diag endpoint.
  EXPECT_EQ(svc_.hits("/api/app/diag"), 0u);

  r = call("POST", "/api/diag", R"({"upload":true})");
  EXPECT_EQ(r["code"], "D-7");
  ASSERT_EQ(svc_.hits("/api/app/diag"), 1u);
  std::string sent;
  // The upload is picked out from every request the fake recorded.
  for (const auto& s : svc_.seen()) {
    if (s.path == "/api/app/diag") sent = s.body;
  }
  json upload = json::parse(sent);
  EXPECT_EQ(upload["platform"], std::string(kOsName));
  EXPECT_EQ(upload["core"], "singbox");
  EXPECT_EQ(upload["app_version"], test::currentVersion());
  EXPECT_EQ(upload["net_type"], "desktop");
  EXPECT_TRUE(upload["log"].is_array());
  EXPECT_EQ(upload["steps"], r["report"]["steps"]);
  // rfind at position 0 tests for a prefix: the upload must open with app_version, core and log in
  // that order.
  EXPECT_EQ(
      sent.rfind(R"({"app_version":")" + test::currentVersion() + R"(","core":"singbox","log":[)",
                 0),
      0u)
      << sent;
}

TEST_F(AccountRoutesTest, CheckIpDirectlyWithAnErrorStatusThatNamesTheAddress) {
  // The /api/ip status is 500, yet the address in its body is still reported.
  svc_.on("/api/ip", FakeReply{500, R"({"ip":"203.0.113.7"})"});
  svc_.on("/generate_204", FakeReply{204, ""});
  svc_.on("/", FakeReply{200, "<html></html>", "text/html"});
  svc_.on("/busy", FakeReply{503, ""});
  json r = call("GET", "/api/check-ip");
  EXPECT_EQ(r["ip"], "203.0.113.7");
  // Running is false, so the check goes out directly rather than through a proxy.
  EXPECT_EQ(r["running"], false);
  // With FakeDNS off, the DNS field reads "Системный".
  EXPECT_EQ(r["dns"], "Системный");
  ASSERT_EQ(r["targets"].size(), 4u);
  const std::pair<const char*, bool> want[] = {
      {"YouTube", true}, {"ChatGPT", true}, {"Telegram", false}, {"Google", false}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(r["targets"][i]["name"], want[i].first);
    EXPECT_EQ(r["targets"][i]["ok"], want[i].second) << want[i].first;
    EXPECT_TRUE(r["targets"][i]["latency_ms"].is_number_integer());
  }
  // Every reachability probe is a HEAD sent with a browser user agent.
  for (const auto& s : svc_.seen()) {
    if (s.path == "/generate_204") {
      EXPECT_EQ(s.method, "HEAD");
      EXPECT_EQ(s.header("User-Agent"), "Mozilla/5.0");
    }
  }

  // Turning on FakeDNS in the saved settings changes the DNS label.
  ASSERT_TRUE(app_->state().update([](AppData& d) { d.saved.FakeDNS = true; }));
  // An address reply that is not JSON shows the "—" placeholder.
  svc_.on("/api/ip", FakeReply{200, "not json"});
  r = call("GET", "/api/check-ip");
  EXPECT_EQ(r["ip"], "—");
  EXPECT_EQ(r["dns"], "FakeDNS");
}

TEST(CheckIp, GoesThroughTheLocalProxyWhenGivenAPort) {
  test::TestHttpServer proxy;
  // The server routes HEAD requests to its GET handlers.
  proxy.server().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    proxy.record(req);
    if (req.method == "HEAD") {
      res.status = 204;
    } else {
      res.set_content(R"({"ip":"198.51.100.1"})", "application/json");
    }
  });
  ASSERT_TRUE(proxy.start());
  CheckIpOptions o;
  // The .invalid hosts cannot resolve, so success shows that every request went through the proxy.
  o.ipUrl = "http://api.example.invalid/api/ip";
  o.targets = {{"YouTube", "http://yt.example.invalid/generate_204"},
               {"Google", "http://g.example.invalid/generate_204"}};
  o.proxyPort = proxy.port();
  CheckIpResult r = RunCheckIp(o);
  EXPECT_EQ(r.ip, "198.51.100.1");
  ASSERT_EQ(r.targets.size(), 2u);
  EXPECT_TRUE(r.targets[0].ok);
  EXPECT_EQ(r.targets[1].name, "Google");
  EXPECT_TRUE(r.targets[1].ok);
  std::vector<std::string> targets;
  // A proxied request carries an absolute URL as its target. The list is sorted because the probes
  // are not checked in any set order.
  for (const auto& s : proxy.seen()) targets.push_back(s.method + " " + s.target);
  std::sort(targets.begin(), targets.end());
  EXPECT_EQ(targets, (std::vector<std::string>{"GET http://api.example.invalid/api/ip",
                                               "HEAD http://g.example.invalid/generate_204",
                                               "HEAD http://yt.example.invalid/generate_204"}));
}

}  // namespace
}  // namespace quillnet
