// The account's calls to the service, each walking three stand-ins for the service (the
// preferred base, then two built-in ones): what each call accepts, what moves it on, what
// ends it early, and what it reports when no base answers.
#include "service/account.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/local_ports.h"
#include "fixtures/fake_service.h"
#include "fixtures/file_modes.h"
#include "fixtures/temp_dir.h"
#include "util/files.h"

namespace quillnet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeReply;
using test::FakeService;

// A single-preset list: the reply the presets test accepts, and the exact bytes it expects to find
// in the offline copy afterwards.
const char* const kPresetsBody =
    R"({"presets":[{"id":"svc","titles":{"en":"Service"},"domains":["svc.example"]}]})";

// Three fake bases per test. svc_[0] reaches a cascade only as the explicit base argument, while
// svc_[1] and svc_[2] are the client's configured endpoints, so the walk order is 0, 1, 2.
class AccountCascadeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty path means the temporary folder could not be made, and the test stops there.
    dir_ = test::makeTempDir("quillnet-account");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    // remove_all takes an error_code so that a failed cleanup does not throw out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The three bases answer `path` in turn with these replies.
  void program(const std::string& path, const std::array<FakeReply, 3>& replies) {
    // Tests call this again on the same path between steps and expect the newer replies to be
    // served from then on.
    for (size_t i = 0; i < 3; ++i) svc_[i].on(path, replies[i]);
  }
  ServiceClient client() const {
    // Endpoints hold only the second and third fakes; the first is passed separately through
    // base().
    Settings s = defaultSettings();
    s.endpoints = {svc_[1].base(), svc_[2].base()};
    return ServiceClient(s, {2000ms, 2000ms, 1000ms});
  }
  std::string base() const { return svc_[0].base(); }
  // Counts add up over a whole test, so callers compare a snapshot taken before a call with one
  // taken after it.
  std::array<size_t, 3> hits(const std::string& path) const {
    return {svc_[0].hits(path), svc_[1].hits(path), svc_[2].hits(path)};
  }

  fs::path dir_;
  std::array<FakeService, 3> svc_;
};

FakeReply reply(int status, std::string body) {
  return FakeReply{status, std::move(body)};
}
// A 500 with an empty object, which every cascade here treats as "try the next base".
const FakeReply kServerError = reply(500, "{}");

TEST_F(AccountCascadeTest, RemoveDeviceTakesTheFirst200ThatDecodes) {
  // The device token "a/b" must reach the service escaped as a%2Fb; the fake reports the decoded
  // path, and the raw target is checked below.
  const std::string path = "/api/app/devices/remove/a/b";  // as the service decodes it
  struct Case {
    const char* what;
    std::array<FakeReply, 3> replies;
    bool ok;
    // Zero also covers a reply with no device list at all.
    size_t devices;  // in the reply's list
    std::array<size_t, 3> hits;
  };
  // A decodable 200 with ok false still ends the walk at the first base (hits 1,0,0). A non-JSON
  // 200 and then a 500 move it on to the third base, whose list of two devices is taken (hits
  // 1,1,1).
  const Case cases[] = {
      {"ok false is an answer",
       {reply(200, R"({"ok":false})"), kServerError, kServerError},
       false,
       0,
       {1, 0, 0}},
      {"a 200 that is not JSON moves on",
       {reply(200, "<html>busy</html>"), reply(500, "{}"),
        reply(200, R"({"ok":true,"bound_devices":[{"hwid":"h1"},{"hwid":"h2"}]})")},
       true,
       2,
       {1, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    program(path, c.replies);
    // Both cases share one path, so the expected hits are per-call differences.
    const auto before = hits(path);
    auto r = removeBoundDeviceCascade(client(), dir_.string(), base(), "a/b", "h1");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->ok, c.ok);
    // devices is optional; an absent list is counted as zero entries.
    EXPECT_EQ(r->devices ? r->devices->size() : 0u, c.devices);
    const auto after = hits(path);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(after[i] - before[i], c.hits[i]) << i;
  }
  // The first base saw both cases' requests, so its last one shows the request format.
  const auto seen = svc_[0].seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().method, "POST");
  EXPECT_EQ(seen.back().target, "/api/app/devices/remove/a%2Fb");
  EXPECT_EQ(seen.back().header("Content-Type"), "application/json");
  EXPECT_EQ(seen.back().body, R"({"hwid":"h1"})");

  // No base qualifies: a 500, a 200 whose JSON is an array rather than an object, and a 403 whose
  // body would otherwise say ok true. A non-200 status is never taken as an answer.
  program(path, {kServerError, reply(200, "[1]"), reply(403, R"({"ok":true})")});
  auto r = removeBoundDeviceCascade(client(), dir_.string(), base(), "a/b", "h1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "не удалось отвязать устройство");
}

TEST_F(AccountCascadeTest, RenameDeviceSendsTheLabel) {
  const std::string path = "/api/app/devices/rename/tok";
  // Unlike polling, a 404 here does not end the walk, so the second base answers.
  program(path, {reply(404, "{}"), reply(200, R"({"ok":true,"bound_devices":[]})"), kServerError});
  auto r = renameBoundDeviceCascade(client(), dir_.string(), base(), "tok", "h1", "Ноутбук <1>");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->ok);
  ASSERT_TRUE(r->devices);
  // A present but empty list must stay present, not collapse to an absent optional.
  EXPECT_TRUE(r->devices->empty()) << "an empty list sent is kept as empty";
  // The body is compared as JSON, so key order does not matter, while the Cyrillic text and angle
  // brackets in the label must arrive unchanged.
  auto body = nlohmann::json::parse(svc_[1].seen().back().body);
  EXPECT_EQ(body, (nlohmann::json{{"hwid", "h1"}, {"label", "Ноутбук <1>"}}));

  // When all three bases fail, the rename reports its own fixed message.
  program(path, {kServerError, kServerError, kServerError});
  r = renameBoundDeviceCascade(client(), dir_.string(), base(), "tok", "h1", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "не удалось переименовать устройство");
}

TEST_F(AccountCascadeTest, DiagUploadNeedsACode) {
  const std::string path = "/api/app/diag";
  program(path,
          {reply(200, R"({"ok":true,"code":""})"), reply(200, R"({"code":"D-42"})"), kServerError});
  auto code = uploadDiagReportCascade(client(), dir_.string(), base(), R"({"ok":true})");
  ASSERT_TRUE(code) << code.error().message();
  EXPECT_EQ(*code, "D-42");
  // The report is sent as the request body exactly as given.
  EXPECT_EQ(svc_[1].seen().back().body, R"({"ok":true})");
  EXPECT_EQ(svc_[1].seen().back().header("Content-Type"), "application/json");
  // The third base is never asked once the second has answered.
  EXPECT_EQ(hits(path)[2], 0u);

  // A code past the 64 KiB cap is cut, and the cut reply no longer decodes.
  const std::string huge = R"({"code":")" + std::string(70 * 1024, 'c') + R"("})";
  // The first reply's 70 KiB code exceeds the cap, the second gives the code as a number instead
  // of a string, and the third is a 500, so nothing yields a code.
  program(path, {reply(200, huge), reply(200, R"({"code":7})"), kServerError});
  code = uploadDiagReportCascade(client(), dir_.string(), base(), "{}");
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().message(), "не удалось отправить отчёт");
}

TEST_F(AccountCascadeTest, PairCodeWithoutCodeCountsAsHttpStatus) {
  const std::string path = "/api/tv/code";
  // As with diag, an empty code on a 200 moves the walk on.
  program(path, {reply(200, R"({"status":"ok","code":""})"),
                 reply(200, R"({"status":"ok","code":"AB12","expires_in":300})"), kServerError});
  auto r = requestPairCodeCascade(client(), dir_.string(), base());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Code, "AB12");
  EXPECT_EQ(r->Status, "ok");
  EXPECT_EQ(r->ExpiresIn, 300);
  EXPECT_EQ(svc_[0].seen().back().method, "POST");
  // The pairing request is a POST with an empty body.
  EXPECT_EQ(svc_[0].seen().back().body, "");

  // The last refusal is what is reported.
  program(path, {kServerError, reply(502, "{}"), reply(200, R"({"code":""})")});
  // The third base's 200 with an empty code is the last refusal, so its status is reported rather
  // than the earlier 500 or 502.
  r = requestPairCodeCascade(client(), dir_.string(), base());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "HTTP 200");

  // A transport error is reported as it came.
  Settings s = defaultSettings();
  // With no endpoints, only the base passed to the call is tried.
  s.endpoints = {};
  const ServiceClient refused(s, {2000ms, 2000ms, 1000ms});
  // Nothing is expected to listen on loopback port 1, so the connection fails and the error keeps
  // its network kind.
  r = requestPairCodeCascade(refused, "", "http://127.0.0.1:1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::kNetwork)) << r.error().message();

  // No endpoints and an empty base leave nothing to try, which gives a fixed message rather than
  // an HTTP status.
  r = requestPairCodeCascade(refused, "", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "серверы привязки недоступны");
}

TEST_F(AccountCascadeTest, PollEndsAt404AndTakesA200WithStatus) {
  // The caller's code is trimmed and its inner space is sent as %20, as checked in the loop.
  const std::string path = "/api/tv/poll/AB 12";  // as the service decodes it
  struct Case {
    const char* what;
    std::array<FakeReply, 3> replies;
    std::string status;
    std::string token;
    std::array<size_t, 3> hits;
  };
  // A 404 ends the walk: with an empty body it means expired, and with a body that says linked it
  // is taken with its token. A 200 without a status moves on through a 503 to the third base's
  // pending.
  const Case cases[] = {
      {"404 with an empty body is expired, and ends the walk",
       {reply(404, ""), reply(200, R"({"status":"linked"})"), kServerError},
       "expired",
       "",
       {1, 0, 0}},
      {"404 saying linked is linked",
       {reply(404, R"({"status":"linked","token":"t1"})"), kServerError, kServerError},
       "linked",
       "t1",
       {1, 0, 0}},
      {"200 without a status moves on",
       {reply(200, "{}"), reply(503, "{}"), reply(200, R"({"status":"pending"})")},
       "pending",
       "",
       {1, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    program(path, c.replies);
    const auto before = hits(path);
    auto r = pollPairCodeCascade(client(), dir_.string(), base(), "  AB 12 ");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(svc_[0].seen().back().target, "/api/tv/poll/AB%2012");
    EXPECT_EQ(r->Status, c.status);
    EXPECT_EQ(r->Token, c.token);
    const auto after = hits(path);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(after[i] - before[i], c.hits[i]) << i;
  }

  // No base gives a non-empty status, so the last 200's status becomes the error.
  program(path, {reply(200, "{}"), kServerError, reply(200, R"({"status":""})")});
  auto r = pollPairCodeCascade(client(), dir_.string(), base(), "AB 12");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "HTTP 200");

  Settings s = defaultSettings();
  s.endpoints = {};
  // This client uses its default timeouts; with no endpoints and an empty base, polling has its
  // own fixed message.
  r = pollPairCodeCascade(ServiceClient(s), "", "", "AB 12");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "серверы проверки недоступны");
}

TEST_F(AccountCascadeTest, PresetsKeepTheOfflineCopyAgainstEmptyLists) {
  const std::string path = "/api/app/presets";
  // The offline copy sits in the data folder under kPresetsFile.
  const fs::path file = dir_ / kPresetsFile;

  // An empty list is no answer: the next base's list is taken and stored byte for byte.
  program(path, {reply(200, R"({"presets":[]})"), reply(200, kPresetsBody), kServerError});
  auto list = fetchPresetsCascade(client(), dir_.string(), base());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ID, "svc");
  EXPECT_EQ(readFile(file).value_or(""), kPresetsBody);
  // The stored copy must be readable by the owner only.
  EXPECT_EQ(test::modeOf(file), test::kOwnerOnlyFile);

  // Every base empty, malformed, cut or failing: the offline copy answers and stays as it was.
  const std::string cut =
      R"({"presets":[{"id":"big","domains":[")" + std::string(300 * 1024, 'd') + R"("]}]})";
  program(path, {reply(200, R"({"presets":[]})"), reply(200, cut), reply(200, "not json")});
  list = fetchPresetsCascade(client(), dir_.string(), base());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ID, "svc");
  // A failed walk leaves the offline copy exactly as it was.
  EXPECT_EQ(readFile(file).value_or(""), kPresetsBody);

  // No offline copy either: the built-in presets.
  ASSERT_TRUE(writeFileAtomic(file, R"({"presets":"none"})"));
  list = fetchPresetsCascade(client(), dir_.string(), base());
  EXPECT_EQ(list, Presets());

  // A data folder that does not exist is not created for the copy.
  program(path, {reply(200, kPresetsBody), kServerError, kServerError});
  const fs::path missing = dir_ / "missing";
  // The fetch succeeds from the first base, but the copy is not written into a folder that does
  // not exist.
  list = fetchPresetsCascade(client(), missing.string(), base());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(fs::exists(missing));
}

}  // namespace
}  // namespace quillnet
