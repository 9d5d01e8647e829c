// The profile fetch and the telemetry ping over the cascade of service bases, against local
// stand-ins for the service.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "fixtures/fake_service.h"
#include "fixtures/file_modes.h"
#include "fixtures/versions.h"
#include "service/profile.h"
#include "service/telemetry.h"
#include "util/files.h"

using namespace quillnet;
using namespace quillnet::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// How requests name this platform.
#ifdef _WIN32
const std::string kPlatform = "windows";
const std::string kDeviceOs = "Windows";
#else
const std::string kPlatform = "linux";
const std::string kDeviceOs = "Linux";
#endif

const std::string kRefused1 = "http://127.0.0.1:1";
const std::string kRefused2 = "http://127.0.0.1:2";
const std::string kGoodProfile =
    R"({"status":"active","user_id":7,"backup_endpoints":["https://b.example"],)"
    R"("singbox_config":{"outbounds":[{"type":"direct","tag":"direct"}]}})";

struct ProfileFetchTest : ::testing::Test {
  fs::path dir;
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("quillnet-fetch-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clearing before the test as well as after it matters. An earlier run with the same pid and
    // test name could leave a cached_profile.json behind, and that copy would turn a failing walk
    // into a cached success.
    fs::remove_all(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // Five built-in bases that refuse at once, unless replaced.
  static Settings settingsWith(std::vector<std::string> endpoints = {}) {
    Settings s = defaultSettings();
    s.endpoints = {kRefused1, kRefused2, "http://127.0.0.1:3", "http://127.0.0.1:4",
                   "https://127.0.0.1:5"};
    // The given bases overwrite the built-in ones from the front. For example, settingsWith({x})
    // gives x, kRefused2, :3, :4 and https :5, so x is asked right after whatever base the test
    // prefers.
    for (size_t i = 0; i < endpoints.size(); ++i) s.endpoints[i] = endpoints[i];
    // The pinned-base test expects this name in the Host header and as the TLS server name, even
    // though the address is 127.0.0.1.
    s.mainSiteHost = "main.test.example";
    return s;
  }
  // Bounds only: the stand-ins answer or refuse at once. A TLS handshake (the pinned base)
  // can take over a second under Wine on a busy machine.
  static ServiceTimeouts fast() { return {5000ms, 5000ms, 5000ms}; }
  // The cache folder is always the per-test dir and the hardware id is fixed, so the X-HWID check
  // and the file checks look at known values.
  ProfileFetch fetch(const ServiceClient& c, const std::string& base,
                     const std::string& token = "tok", bool family = false, bool adblock = false) {
    return fetchAppConfigOpts(c, dir.string(), base, token, "desk-0123456789abcdef", family,
                              adblock);
  }
};

}  // namespace

TEST_F(ProfileFetchTest, AcceptedReplyIsCachedRawAndBackupsStored) {
  FakeService svc;
  svc.on("/api/app/config/tok", {200, kGoodProfile});
  ServiceClient client(settingsWith(), fast());
  auto r = fetch(client, svc.base());
  ASSERT_TRUE(r.profile != nullptr);
  EXPECT_FALSE(r.error.has_value());
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.profile->FromCache);
  EXPECT_EQ(readFile(dir / "cached_profile.json").value_or(""), kGoodProfile);
  EXPECT_EQ(readFile(dir / "backup_endpoints.json").value_or(""), R"(["https://b.example"])");
  // The offline copy must end up with the owner-only mode that kOwnerOnlyFile describes, not the
  // process's default mode.
  EXPECT_EQ(fs::status(dir / "cached_profile.json").permissions() & fs::perms::all, kOwnerOnlyFile);
  // The stored backups now come right after the preferred base.
  auto list = client.candidates(dir.string(), svc.base());
  ASSERT_GE(list.size(), 2u);
  EXPECT_EQ(list[1], "https://b.example");
}

// A subscription rarely changes between fetches: the same reply again is neither written to
// disk again nor, with a memo, decoded again; a changed one is both.
TEST_F(ProfileFetchTest, UnchangedReplyIsNotStoredOrDecodedAgain) {
  FakeService svc;
  svc.on("/api/app/config/tok", {200, kGoodProfile});
  ServiceClient client(settingsWith(), fast());
  const fs::path offline = dir / "cached_profile.json";
  const fs::path backups = dir / "backup_endpoints.json";
  // Read back after planting: the file system may keep fewer digits than the clock has.
  const auto past = fs::file_time_type::clock::now() - std::chrono::hours(48);
  auto fetchWith = [&](ProfileMemo* memo) {
    return fetchAppConfigOpts(client, dir.string(), svc.base(), "tok", "desk-0123456789abcdef",
                              false, false, {}, memo);
  };

  ProfileMemo memo;
  auto first = fetchWith(&memo);
  ASSERT_TRUE(first.profile != nullptr);
  fs::last_write_time(offline, past);
  fs::last_write_time(backups, past);
  const auto planted = fs::last_write_time(offline);
  ASSERT_EQ(fs::last_write_time(backups), planted);

  auto again = fetchWith(&memo);
  EXPECT_EQ(again.status, 200);
  // Pointer equality shows that the memo handed back the object it decoded earlier instead of
  // decoding the same bytes again.
  EXPECT_EQ(again.profile, first.profile) << "the same reply must give the same value";
  EXPECT_EQ(fs::last_write_time(offline), planted) << "the offline copy was written again";
  EXPECT_EQ(fs::last_write_time(backups), planted) << "the backups were written again";
  // Without a memo the reply is decoded afresh, and still not written again.
  auto unshared = fetchWith(nullptr);
  ASSERT_TRUE(unshared.profile != nullptr);
  EXPECT_NE(unshared.profile, first.profile);
  EXPECT_EQ(unshared.profile->UserID, first.profile->UserID);
  EXPECT_EQ(fs::last_write_time(offline), planted);

  // A changed reply: a new value, and the offline copy holds the new bytes.
  const std::string changed =
      R"({"status":"active","user_id":8,"backup_endpoints":["https://b.example"],)"
      R"("singbox_config":{"outbounds":[{"type":"direct","tag":"direct"}]}})";
  // Only user_id changes, from 7 to 8. The offline copy is rewritten, but backup_endpoints is the
  // same list, so its file keeps the planted time.
  svc.on("/api/app/config/tok", {200, changed});
  auto fresh = fetchWith(&memo);
  ASSERT_TRUE(fresh.profile != nullptr);
  EXPECT_NE(fresh.profile, first.profile);
  ASSERT_TRUE(fresh.profile->UserID.has_value());
  EXPECT_EQ(*fresh.profile->UserID, 8);
  EXPECT_EQ(readFile(offline).value_or(""), changed);
  EXPECT_NE(fs::last_write_time(offline), planted);
  EXPECT_EQ(fs::last_write_time(backups), planted) << "unchanged backups were written again";

  // A refusal is never answered from the memo.
  svc.on("/api/app/config/tok", {403, R"({"error":"device_limit_exceeded","limit":2})"});
  auto refused = fetchWith(&memo);
  EXPECT_EQ(refused.status, 403);
  ASSERT_TRUE(refused.profile != nullptr);
  EXPECT_EQ(refused.profile->Error, "device_limit_exceeded");
  EXPECT_EQ(readFile(offline).value_or(""), changed);
}

TEST_F(ProfileFetchTest, RequestPathQueryAndHeaders) {
  FakeService svc;
  svc.on("/api/app/config/*", {200, kGoodProfile});
  ServiceClient client(settingsWith(), fast());
  // The token is percent-encoded as a single path segment, so '/', ' ' and '?' cannot change the
  // path or start a query.
  fetch(client, svc.base(), "a/b c?d", false, false);
  fetch(client, svc.base(), "tok", true, true);
  fetch(client, svc.base(), "tok", true, false);
  auto seen = svc.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, "/api/app/config/a%2Fb%20c%3Fd");
  // Set options appear in alphabetical order, and an option that is false is left out of the query
  // altogether.
  EXPECT_EQ(seen[1].target, "/api/app/config/tok?adblock=1&family_safe=1");
  EXPECT_EQ(seen[2].target, "/api/app/config/tok?family_safe=1");
  EXPECT_EQ(seen[0].header("X-HWID"), "desk-0123456789abcdef");
  EXPECT_EQ(seen[0].header("X-App-Name"), "Quillnet-Desktop");
  EXPECT_EQ(seen[0].header("X-Device-OS"), kDeviceOs);
}

TEST_F(ProfileFetchTest, WalkStopsOrGoesOnByReply) {
  struct Case {
    const char* name;
    FakeReply first;
    bool secondAsked;
    int status;
    bool hasProfile;
  };
  // Each case sets the first reply and whether the walk goes on to the second service. Only a
  // device-limit 403, a 400 or a 404 stops the walk. Any other refusal, a 500, or a 200 without a
  // sing-box configuration object moves on.
  const Case cases[] = {
      {"device limit stops",
       {403, R"({"error":"device_limit_exceeded","limit":3})"},
       false,
       403,
       true},
      {"other 403 goes on", {403, R"({"error":"banned"})"}, true, 200, true},
      {"400 stops", {400, R"({"error":"bad"})"}, false, 400, true},
      {"404 stops", {404, "not json"}, false, 404, true},
      {"200 without sing-box configuration goes on",
       {200, R"({"status":"active"})"},
       true,
       200,
       true},
      {"200 with a configuration of the wrong type goes on",
       {200, R"({"singbox_config":[]})"},
       true,
       200,
       true},
      {"500 goes on", {500, "oops"}, true, 200, true},
  };
  for (const auto& c : cases) {
    FakeService first, second;
    first.on("/api/app/config/tok", c.first);
    second.on("/api/app/config/tok", {200, kGoodProfile});
    // The second service replaces the first built-in base. Because the walk starts at
    // first.base(), the second service is asked only when the first reply is not final.
    ServiceClient client(settingsWith({second.base()}), fast());
    auto r = fetch(client, first.base());
    EXPECT_EQ(second.hits("/api/app/config/tok"), c.secondAsked ? 1u : 0u) << c.name;
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.profile != nullptr, c.hasProfile) << c.name;
    // A final refusal is reported through status and profile, never through error.
    EXPECT_FALSE(r.error.has_value()) << c.name;
  }
  fs::remove_all(dir);  // earlier cases left an offline copy
  FakeService limit;
  limit.on("/api/app/config/tok", {403, R"({"error":"device_limit_exceeded","limit":3})"});
  ServiceClient client(settingsWith(), fast());
  auto r = fetch(client, limit.base());
  ASSERT_TRUE(r.profile != nullptr);
  EXPECT_EQ(r.profile->Limit, 3);
  // A device-limit refusal is returned to the caller but is never stored as the offline copy.
  EXPECT_FALSE(fs::exists(dir / "cached_profile.json"));
}

TEST_F(ProfileFetchTest, EveryHostFailing) {
  FakeService no;
  // A 200 without a sing-box configuration is not accepted, so the walk goes on to the five
  // refusing bases. The error then comes from the last of them, while status keeps the 200 from
  // the only reply.
  no.on("/api/app/config/tok", {200, R"({"status":"active"})"});
  ServiceClient client(settingsWith(), fast());
  // No cache: the last error is the last transport failure.
  auto r = fetch(client, no.base());
  EXPECT_FALSE(r.profile != nullptr);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->kind(), ErrorKind::kNetwork) << r.error->message();
  EXPECT_EQ(r.status, 200);

  // Only replies that are not accepted: "HTTP 200".
  FakeService a, b, c, d, e;
  for (auto* s : {&a, &b, &c, &d, &e}) s->on("/api/app/config/tok", {200, "{}"});
  ServiceClient allAnswer(settingsWith({a.base(), b.base(), c.base(), d.base(), e.base()}), fast());
  // With an empty preferred base, the walk covers only the five configured bases. Each returns an
  // unaccepted 200, so the message names that status.
  auto r2 = fetch(allAnswer, "");
  ASSERT_TRUE(r2.error.has_value());
  EXPECT_EQ(r2.error->message(), "HTTP 200");

  // With an offline copy: the copy answers with 200, no error, marked as cached.
  ASSERT_TRUE(writeFileAtomic(dir / "cached_profile.json", kGoodProfile));
  // Every base refuses here, so the valid copy on disk becomes the answer.
  auto r3 = fetch(client, kRefused1);
  ASSERT_TRUE(r3.profile != nullptr);
  EXPECT_TRUE(r3.profile->FromCache);
  EXPECT_EQ(r3.status, 200);
  EXPECT_FALSE(r3.error.has_value());

  // A corrupt copy counts as none.
  ASSERT_TRUE(writeFileAtomic(dir / "cached_profile.json", R"({"status":"active"})"));
  EXPECT_FALSE(loadCachedProfile(dir.string()).has_value());
  EXPECT_FALSE(loadCachedProfile("").has_value());
}

TEST_F(ProfileFetchTest, SilentHostCostsOneTimeoutThenTheNextAnswers) {
  FakeService silent, good;
  FakeReply never;
  never.silent = true;
  silent.on("/api/app/config/tok", never);
  good.on("/api/app/config/tok", {200, kGoodProfile});
  // The short first bound means the silent host costs only that bound before the walk moves to the
  // good base.
  ServiceTimeouts t{300ms, 3000ms, 1000ms};
  ServiceClient client(settingsWith({good.base()}), t);
  auto r = fetch(client, silent.base());
  ASSERT_TRUE(r.profile != nullptr);
  // The silent host is asked exactly once: there is no retry before moving on.
  EXPECT_EQ(silent.hits("/api/app/config/tok"), 1u);
  EXPECT_EQ(good.hits("/api/app/config/tok"), 1u);
}

TEST_F(ProfileFetchTest, HostileReplies) {
  // The padding alone is kProfileReplyLimit bytes, so the body passes the limit. The cut reply is
  // then no longer valid JSON.
  std::string huge = R"({"singbox_config":{"outbounds":[]},"pad":")" +
                     std::string(kProfileReplyLimit, 'x') + "\"}";
  // There are 100000 nested arrays, so decoding must fail without exhausting the stack.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"reply past 4 MiB is cut and fails to decode", huge},
      {"invalid UTF-8 outside strings", "{\"status\":\"a\"\xff,\"singbox_config\":{}}"},
      {"deep nesting", deep},
      {"every field of the wrong type", R"({"beta":1,"status":[],"bound_devices":"x",
          "singbox_config":"x","user_id":"7","plans":{},"xray_outbounds":"x"})"},
  };
  for (const auto& c : cases) {
    FakeService svc;
    svc.on("/api/app/config/tok", {200, c.body});
    ServiceClient client(settingsWith(), fast());
    auto r = fetch(client, svc.base());
    EXPECT_FALSE(r.profile != nullptr) << c.name;
    ASSERT_TRUE(r.error.has_value()) << c.name;
    // No hostile reply may leave an offline copy that a later walk would fall back on.
    EXPECT_FALSE(fs::exists(dir / "cached_profile.json")) << c.name;
  }
}

// The service's own decoder reads a stray byte as U+FFFD; one must not make every base fail.
TEST_F(ProfileFetchTest, InvalidUtf8InAStringIsReadAsReplacement) {
  const std::string body = "{\"username\":\"al\xff\xfeice\",\"singbox_config\":{\"outbounds\":[]}}";
  // Each of the two stray bytes becomes its own U+FFFD, encoded as EF BF BD.
  const std::string want = "al\xEF\xBF\xBD\xEF\xBF\xBDice";
  FakeService svc;
  svc.on("/api/app/config/tok", {200, body});
  ServiceClient client(settingsWith(), fast());
  auto r = fetch(client, svc.base());
  ASSERT_TRUE(r.profile != nullptr) << (r.error ? r.error->message() : "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.profile->Username, want);
  // The offline copy keeps the raw bytes and reads back the same way.
  EXPECT_EQ(readFile(dir / "cached_profile.json").value_or(""), body);
  auto cached = loadCachedProfile(dir.string());
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->Username, want);
}

TEST_F(ProfileFetchTest, PinnedBackupCarriesTheMainSiteName) {
  TestPki pki;
  ASSERT_TRUE(pki.ok()) << pki.error();
  FakeService site(pki, "main.test.example");
  site.on("/api/app/config/tok", {200, kGoodProfile});
  // This base takes the fifth, pinned slot. Its certificate is issued for main.test.example and
  // not for the address it is reached at.
  const std::string fixed = "https://127.0.0.1:" + std::to_string(site.port());
  Settings s = settingsWith();
  s.endpoints[4] = fixed;
  s.caFile = pki.caFile();
  ServiceClient client(s, fast());
  // The trailing slash must not change either the request path or the name used for the check.
  for (const std::string& base : {fixed, fixed + "/"}) {
    auto r = fetch(client, base);
    ASSERT_TRUE(r.profile != nullptr) << base << ": " << (r.error ? r.error->message() : "");
  }
  auto seen = site.seen();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& req : seen) {
    EXPECT_EQ(req.header("Host"), "main.test.example:" + std::to_string(site.port()));
    EXPECT_EQ(req.sniName, "main.test.example");
  }

  // A certificate for another name must fail the check (then only refusals remain).
  FakeService impostor(pki, "other.example");
  impostor.on("/api/app/config/tok", {200, kGoodProfile});
  Settings s2 = s;
  s2.endpoints[4] = "https://127.0.0.1:" + std::to_string(impostor.port());
  ServiceClient client2(s2, fast());
  // With no copy on disk, a failed name check can only end in an error.
  fs::remove_all(dir);  // no offline copy to fall back on
  auto r = fetch(client2, s2.endpoints[4]);
  EXPECT_FALSE(r.profile != nullptr);
  ASSERT_TRUE(r.error.has_value());
  // The handshake fails before any request is sent, so the impostor logs no hit.
  EXPECT_EQ(impostor.hits("/api/app/config/tok"), 0u);
}

TEST_F(ProfileFetchTest, TelemetryPing) {
  FakeService fails, ok, never;
  fails.on("/api/app/ping", {500, ""});
  ok.on("/api/app/ping", {200, ""});
  never.on("/api/app/ping", {200, ""});
  ServiceClient client(settingsWith({ok.base(), never.base()}), fast());

  // A ping whose userId is left unset (0 here) is not sent at all.
  DesktopPing zero;
  zero.core = "singbox";
  sendDesktopPing(client, dir.string(), fails.base(), zero);
  EXPECT_TRUE(fails.seen().empty());

  // Empty fields are left out of the query, and the remaining keys come in alphabetical order.
  sendDesktopPing(client, dir.string(), fails.base(),
                  DesktopPing{42, "singbox", "ru", "", "wifi", ""});
  ASSERT_EQ(fails.seen().size(), 1u);
  EXPECT_EQ(fails.seen()[0].target, "/api/app/ping?core=singbox&lang=ru&net=wifi&p=" + kPlatform +
                                        "&uid=42&v=" + test::currentVersion());
  // The 500 from the preferred base sends the ping on to the first configured base. That base
  // answers, so the second configured base is never asked.
  EXPECT_EQ(ok.seen().size(), 1u);
  EXPECT_TRUE(never.seen().empty());
  DesktopPing failed;
  failed.userId = 5;
  failed.err = "xray fail: a&b";
  failed.node = "nl 1";
  // Spaces become '+', while ':' and '&' are percent-encoded, so err and node cannot split the
  // query.
  EXPECT_EQ(desktopPingQuery(failed), "err=xray+fail%3A+a%26b&node=nl+1&p=" + kPlatform +
                                          "&uid=5&v=" + test::currentVersion());
}
