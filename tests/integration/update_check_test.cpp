// The update check and the mirror chain for a path, against local stand-ins for the
// service.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "fixtures/fake_service.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"
#include "fixtures/versions.h"
#include "service/mirrors.h"
#include "service/update_check.h"
#include "util/build_info.h"
#include "util/files.h"
#include "util/process.h"

namespace quillnet {
namespace {

using namespace std::chrono_literals;
using test::currentVersion;
using test::FakeService;
using test::laterVersion;
using json = nlohmann::json;

// The key under which a version reply carries this build's entry.
const std::string kPlatform(kOsName);

// A version reply offering `version` for this build's platform.
std::string offer(const std::string& version, bool available = true) {
  // The reply also carries an always-available 9.9.9 entry under another platform key, which the
  // check must ignore. The digest and signature are fixed strings that the tests compare.
  return json{{kPlatform,
               {{"version", version},
                {"available", available},
                {"download_url", "https://example.test/q"},
                {"sha256", "ab12"},
                {"sig", "c2ln"}}},
              {"other-os", {{"version", "9.9.9"}, {"available", true}}}}
      .dump();
}

// Three services tried in order: the first as the preferred base, the other two built in.
struct Bases {
  // s[0] goes to the check as the preferred base, while s[1] and s[2] replace the settings
  // endpoints, so the walk tries them in that order after it.
  std::array<FakeService, 3> s;
  ServiceClient client() const {
    Settings st = defaultSettings();
    st.endpoints = {s[1].base(), s[2].base()};
    return ServiceClient(st, ServiceTimeouts{2s, 5s, 1s});
  }
  // The defaults are the stable channel and device id hw 1, whose space tests the query encoding.
  UpdateInfo check(const std::string& channel = "stable", const std::string& hwid = "hw 1") const {
    return checkDesktopUpdateCh(client(), "", s[0].base(), channel, hwid);
  }
  size_t asked(size_t i) const { return s[i].hits("/api/app/version"); }
};

TEST(UpdateCheck, ANewerAvailableVersionIsOfferedWithItsDigestAndSignature) {
  Bases b;
  b.s[0].on("/api/app/version", {200, offer(laterVersion())});
  const UpdateInfo u = b.check("beta", "hw 1");
  EXPECT_TRUE(u.Available);
  EXPECT_EQ(u.Current, currentVersion());
  EXPECT_EQ(u.Latest, laterVersion());
  EXPECT_EQ(u.DownloadURL, "https://example.test/q");
  EXPECT_EQ(u.SHA256, "ab12");
  EXPECT_EQ(u.Sig, "c2ln");
  ASSERT_EQ(b.s[0].seen().size(), 1u);
  // The query puts channel before hwid, and the space in the device id is encoded as a plus sign.
  EXPECT_EQ(b.s[0].seen()[0].target, "/api/app/version?channel=beta&hwid=hw+1");
  // The encoded fields come in this order: available, current, latest, download_url, sha256, sig.
  EXPECT_EQ(encodeJson(encodeUpdateInfo(u)),
            R"({"available":true,"current":")" + currentVersion() + R"(","latest":")" +
                laterVersion() +
                R"(","download_url":"https://example.test/q","sha256":"ab12","sig":"c2ln"})");
}

TEST(UpdateCheck, TheQueryHoldsOnlyWhatIsSet) {
  // An empty channel or device id is left out of the query entirely, and an ampersand in the id is
  // percent-encoded as %26 so it cannot start a new parameter.
  EXPECT_EQ(versionRequestPath("", ""), "/api/app/version");
  EXPECT_EQ(versionRequestPath("stable", ""), "/api/app/version?channel=stable");
  EXPECT_EQ(versionRequestPath("", "a&b"), "/api/app/version?hwid=a%26b");
  Bases b;
  b.s[0].on("/api/app/version", {200, offer(laterVersion())});
  (void)b.check("", "");
  ASSERT_EQ(b.s[0].seen().size(), 1u);
  EXPECT_EQ(b.s[0].seen()[0].target, "/api/app/version");
}

TEST(UpdateCheck, AnOfferIsAvailableOnlyWhenMarkedSoAndNewer) {
  struct Case {
    std::string version;
    bool available;
    bool expected;
  } cases[] = {
      {laterVersion(), false, false},   // a higher version marked unavailable
      {currentVersion(), true, false},  // the running version
      {test::versionBeside(-1, 9), true, false},
      {"v" + test::versionBeside(0, 99) + "-rc1", true, true},
  };
  for (const auto& c : cases) {
    Bases b;
    b.s[0].on("/api/app/version", {200, offer(c.version, c.available)});
    const UpdateInfo u = b.check();
    EXPECT_EQ(u.Available, c.expected) << c.version;
    EXPECT_EQ(u.Latest, c.version) << "the offered version is reported either way";
  }
}

// A reply that parses but has no entry for this platform is taken as the final answer. Latest
// stays empty and s[1] is never asked, although it would offer a newer version.
TEST(UpdateCheck, AReplyWithoutThisPlatformEndsTheWalk) {
  Bases b;
  b.s[0].on("/api/app/version", {200, R"({"other-os":{"version":"9.0.0","available":true}})"});
  b.s[1].on("/api/app/version", {200, offer(laterVersion())});
  const UpdateInfo u = b.check();
  EXPECT_FALSE(u.Available);
  EXPECT_EQ(u.Latest, "");
  EXPECT_EQ(u.Current, currentVersion());
  EXPECT_EQ(b.asked(1), 0u);
}

TEST(UpdateCheck, UnusableRepliesGoOnToTheNextBase) {
  // Each body below must be rejected and the walk must continue. The last one pads past 64 KiB,
  // 70000 bytes against 65536, so the text read is cut short and no longer parses.
  const std::string unusable[] = {
      "",                                         // not JSON
      "[1,2]",                                    // not an object
      "{\"" + kPlatform + "\":\"2.5.0\"}",        // the entry is no record
      "{\"" + kPlatform + "\":null}",             // an empty entry
      "{\"" + kPlatform + "\":{\"version\":5}}",  // a field of the wrong type
      // no version to compare with: nothing this program could act on
      "{\"" + kPlatform + "\":{\"version\":null,\"available\":true}}",
      "{\"" + kPlatform + "\":{\"available\":true,\"download_url\":\"/download/x\"}}",
      "{\"" + kPlatform + "\":{\"available\":\"yes\"}}",
      "{\"" + kPlatform + "\":{\"version\":\"2.5.0\",\"pad\":\"" + std::string(70000, 'x') +
          "\"}}",  // cut at 64 KiB
  };
  // Each body comes from s[0], and s[1] answers 503 with a good body, which must be skipped as
  // well, so the expected result is the one s[2] offers.
  for (const auto& body : unusable) {
    Bases b;
    b.s[0].on("/api/app/version", {200, body});
    b.s[1].on("/api/app/version", {503, offer(laterVersion())});
    b.s[2].on("/api/app/version", {200, offer(test::versionBeside(2))});
    const UpdateInfo u = b.check();
    EXPECT_EQ(u.Latest, test::versionBeside(2)) << body.substr(0, 60);
    EXPECT_TRUE(u.Available);
  }
}

TEST(UpdateCheck, NoUsableAnswerAnywhereOffersNothing) {
  Bases b;  // every base answers 404
  const UpdateInfo u = b.check();
  EXPECT_FALSE(u.Available);
  EXPECT_EQ(u.Latest, "");
  EXPECT_EQ(u.Current, currentVersion());
  // With nothing found, the encoding keeps an empty download_url but has no sha256 or sig fields.
  EXPECT_EQ(encodeJson(encodeUpdateInfo(u)), R"({"available":false,"current":")" +
                                                 currentVersion() +
                                                 R"(","latest":"","download_url":""})");
}

TEST(MirrorPath, ADownloadShorterThanTheSmallestSizeIsRefusedLikeAnErrorStatus) {
  const std::string path = "/download/" + kPlatform;
  std::array<FakeService, 2> mirrors;
  Settings st = defaultSettings();
  st.endpoints = {mirrors[0].base(), mirrors[1].base()};
  const ServiceClient client(st, ServiceTimeouts{2s, 5s, 1s});
  // The first number is the smallest accepted body, 1048576 bytes; the bodies here stay well under
  // the second, 1 << 21 = 2097152.
  MirrorFetch f{path, 1048576, 1 << 21};

  // Both mirrors send one byte too few, 1048575. The error names the last mirror tried with its
  // status, though that status is 200.
  mirrors[0].on(path, {200, std::string(1048575, 'a')});
  mirrors[1].on(path, {200, std::string(1048575, 'b')});
  auto r = fetchPathFromMirrors(client, "", f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), mirrors[1].base() + ": HTTP 200");

  // Exactly 1048576 bytes is accepted, and the body returned is mirror 1's unchanged while mirror
  // 0 is still short.
  mirrors[1].on(path, {200, std::string(1048576, 'b')});
  r = fetchPathFromMirrors(client, "", f);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, std::string(1048576, 'b'));
  const auto seen = mirrors[1].seen();
  ASSERT_FALSE(seen.empty());
  // The download request names the program and its current version in User-Agent.
  EXPECT_EQ(seen.back().header("User-Agent"), "Quillnet-Desktop/" + currentVersion());
}

// The tool looks from outside: it sends the device id the program made, and makes none
// of its own in the user's data folder.
TEST(CheckUpdateTool, PrintsWhatTheProgramsCheckWouldFindAndWritesNothing) {
  // One temporary root serves both cases, and the folders under it are cleared at the start of
  // each case.
  const std::filesystem::path root = test::makeTempDir("check-update-tool");
  ASSERT_FALSE(root.empty());
  const std::filesystem::path data = root / "local" / "Quillnet";  // LOCALAPPDATA comes first
  struct Case {
    const char* what;
    std::optional<std::string> storedId;  // "device_hwid.txt" before the run
    std::string target;                   // the version request sent
  } cases[] = {
      {"no device id yet", std::nullopt, "/api/app/version?channel=beta"},
      {"the program's device id", "desk-00112233aabbccdd\n",
       "/api/app/version?channel=beta&hwid=desk-00112233aabbccdd"},
  };
  for (const auto& c : cases) {
    FakeService service;
    service.on("/api/app/version", {200, offer(laterVersion())});
    std::error_code ec;
    // Clearing both data folders keeps a device id written in one case from reaching the next, and
    // the error codes keep a missing folder from throwing.
    std::filesystem::remove_all(root / "local", ec);
    std::filesystem::remove_all(root / "xdg", ec);
    // Only the second case plants the program's device id before the run.
    if (c.storedId) {
      ASSERT_TRUE(writeFileAtomic(data / "device_hwid.txt", *c.storedId));
    }
    const json settings = {{"endpoints",
                            {service.base(), "http://127.0.0.1:1", "http://127.0.0.1:2",
                             "http://127.0.0.1:3", "http://127.0.0.1:4"}}};
    ASSERT_TRUE(writeFileAtomic(root / "settings.json", settings.dump()));
    std::optional<CommandResult> r;
    {
      test::ScopedEnv file("QUILLNET_SETTINGS", (root / "settings.json").string());
      test::ScopedEnv local("LOCALAPPDATA", (root / "local").string());
      test::ScopedEnv xdg("XDG_DATA_HOME", (root / "xdg").string());
      // The tool is told the beta channel, so the expected query starts with it; the id, when
      // stored, follows without its trailing newline.
      auto run = runCommand({QUILLNET_TOOL, "check-update", "--channel", "beta"}, 30s);
      ASSERT_TRUE(run) << run.error().message();
      r = *run;
    }
    EXPECT_EQ(r->exitCode, 0) << c.what << ": " << r->errTail;
    // Parsing without exceptions turns unparsable output into a discarded value, which fails the
    // comparison instead of throwing.
    const json out = json::parse(r->out, nullptr, false);
    EXPECT_EQ(out, json::parse(R"({"available":true,"current":")" + currentVersion() +
                               R"(","latest":")" + laterVersion() +
                               R"(","download_url":"https://example.test/q","sha256":"ab12",)"
                               R"("sig":"c2ln"})"))
        << c.what;
    const auto seen = service.seen();
    ASSERT_EQ(seen.size(), 1u) << c.what;
    EXPECT_EQ(seen[0].target, c.target) << c.what;
    // The device id file after the run must equal what was there before: absent stays absent, and
    // a stored id is left unchanged.
    EXPECT_EQ(readFile(data / "device_hwid.txt").value_or("<none>"), c.storedId.value_or("<none>"))
        << c.what;
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

}  // namespace
}  // namespace quillnet
