// Finding and installing the proxy cores, against local stand-ins for the service's mirrors
// and the code host, with release archives written by libarchive at test time.
#ifdef _WIN32
// Before archive.h brings in windows.h, which would otherwise come first.
#include <winsock2.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "fixtures/fake_service.h"
#include "fixtures/file_modes.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"
#include "fixtures/test_archive.h"
#include "fixtures/versions.h"
#include "tunnel/provisioning.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/process.h"

using namespace quillnet;
using namespace quillnet::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// --- release archives -------------------------------------------------------------------

// A stand-in executable: a tag to tell copies apart, padded past 1 MiB.
std::string coreBytes(const std::string& tag, size_t size = kMinCoreBytes + 4096) {
  // Pads the tag with noise seeded by the tag's hash, so the result is exactly size bytes and each
  // tag always yields the same content, distinct from other tags. size must not be smaller than
  // the tag's length.
  return tag + noise(size - tag.size(), std::hash<std::string>{}(tag));
}

// Three distinct executables. kSingBox and kXray are the ones whose checksums the fixture pins.
// kOld matches no pin; it serves as the decoy archive member and as a previously installed copy.
const std::string kSingBox = coreBytes("sing-box 1.12.25");
const std::string kXray = coreBytes("xray v26.11.9");
const std::string kOld = coreBytes("older copy");

// What the projects publish for this platform, and how the executables are named.
#ifdef _WIN32
const std::string kExeSuffix = ".exe";
// sing-box is published as a zip on this platform and as a tar.gz on the other, while the xray
// asset is a zip on both.
const std::string kPlatform = "windows-amd64";
const ArchiveFormat kSingBoxFormat = ArchiveFormat::kZip;
const std::string kSingBoxExt = ".zip";
const std::string kXrayAssetName = "Xray-windows-64.zip";
// Release assets that must not be picked: another platform's, and ours of the other type.
const std::string kOtherPlatformAsset = "sing-box-1.12.25-linux-amd64.tar.gz";
const std::string kOtherTypeAsset = "sing-box-1.12.25-windows-amd64.tar.gz";
// This name starts with the right platform prefix and ends with the right extension, so only an
// exact name match rejects it. The fallback test lists it after the right asset and expects only
// the first asset's URL to be fetched.
const std::string kLaterAsset = "sing-box-1.12.25-windows-amd64-legacy-windows-7.zip";
#else
const std::string kExeSuffix = "";
const std::string kPlatform = "linux-amd64";
const ArchiveFormat kSingBoxFormat = ArchiveFormat::kTarGz;
const std::string kSingBoxExt = ".tar.gz";
const std::string kXrayAssetName = "Xray-linux-64.zip";
const std::string kOtherPlatformAsset = "sing-box-1.12.25-windows-amd64.zip";
const std::string kOtherTypeAsset = "sing-box-1.12.25-linux-amd64.zip";
const std::string kLaterAsset = "sing-box-1.12.25-linux-amd64-glibc.tar.gz";
#endif
const std::string kSingBoxExe = "sing-box" + kExeSuffix;
const std::string kXrayExe = "xray" + kExeSuffix;
// A name the archive reader must pass over: the other system's form of the executable.
const std::string kSingBoxWrongExe = kExeSuffix.empty() ? "sing-box.exe" : "sing-box";
const std::string kXrayWrongExe = kExeSuffix.empty() ? "xray.exe" : "xray";

// The archives the way the projects publish them on this platform.
std::string singBoxArchive(const std::string& exe) {
  // Member order matters. The wanted executable sits in the versioned folder ahead of a second
  // member of the same name under "other/" holding kOld, so an install that takes the first
  // matching member ends up with kSingBox.
  const std::string folder = "sing-box-1.12.25-" + kPlatform + "/";
  return makeArchive(
      kSingBoxFormat,
      {{folder + "LICENSE", "MIT"}, {folder + kSingBoxExe, exe}, {"other/" + kSingBoxExe, kOld}});
}
std::string xrayArchive(const std::string& exe) {
  // The xray executable sits at the archive's top level, after a README, with no folder around it.
  return makeArchive(ArchiveFormat::kZip, {{"README.md", "xray"}, {kXrayExe, exe}});
}

// Built once per test binary. The pinned checksums compare the extracted executable, not these
// archive bytes, so two archives with the same member still match.
const std::string kSingBoxArchive = singBoxArchive(kSingBox);
const std::string kXrayArchive = xrayArchive(kXray);

// The paths requested from a mirror. sing-box uses the platform's archive extension; xray is
// always fetched as a zip.
const std::string kSingBoxMirrorPath = "/download/core/sing-box-" + kPlatform + kSingBoxExt;
const std::string kXrayMirrorPath = "/download/core/xray-" + kPlatform + ".zip";
// The release query for the pinned sing-box tag, as served by the code host's API base.
const std::string kReleaseQueryPath = "/repos/SagerNet/sing-box/releases/tags/v1.12.25";
const std::string kXrayAssetPath = "/XTLS/Xray-core/releases/download/v26.11.9/" + kXrayAssetName;
// Used wherever a source must fail at connect time; nothing in the tests listens on this port.
const std::string kRefused = "http://127.0.0.1:1";

// The executable and version files of a core in a folder.
struct CoreFiles {
  std::string exe;      // "sing-box" or "sing-box.exe"
  std::string version;  // "sing-box.ver"
  std::string temp;     // "sing-box.tmp" or "sing-box.exe.tmp", the install's temporary
};
// Any name other than "xray" maps to sing-box file names, matching how ensureCoreBinary treats
// unknown names in the search-path test. For example, "singbox" gives {"sing-box", "sing-box.ver",
// "sing-box.tmp"} on Linux and {"sing-box.exe", "sing-box.ver", "sing-box.exe.tmp"} on Windows.
CoreFiles filesOf(const std::string& core) {
  const std::string base = core == "xray" ? "xray" : "sing-box";
  const std::string exe = base + kExeSuffix;
  return {exe, base + ".ver", exe + ".tmp"};
}

#ifdef _WIN32
std::string lowerAscii(std::string s) {
  // The cast to unsigned char keeps bytes above 127 inside tolower's defined input range.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
#endif

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains from is not
  // expanded again. For example, ("{f}-{f}", "{f}", "x") stops after two replacements and gives
  // "x-x".
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) {
    s.replace(p, from.size(), to);
  }
  return s;
}

// Each test gets its own temporary root holding data (the install folder), prog (the folder beside
// the program) and bin (the only PATH entry). Every source starts out pointing at refusing
// addresses.
struct ProvisioningTest : ::testing::Test {
  fs::path root, data, prog, pathDir;
  std::optional<ScopedEnv> searchPath;
  Settings settings;

  void SetUp() override {
    root = makeTempDir("quillnet-prov");
    ASSERT_FALSE(root.empty());
    // data is deliberately left absent, so the tests also check that the install creates it,
    // including its mode.
    data = root / "data";  // made by the install when needed
    prog = root / "prog";
    pathDir = root / "bin";
    fs::create_directories(prog);
    fs::create_directories(pathDir);
    // Nothing but our own folder on the search path.
    searchPath.emplace("PATH", pathDir.string());

    // All five endpoints refuse until a test swaps one for a FakeService base. The tests treat
    // index 0 as the default API base and index 4 as the fixed-IP backup.
    settings = defaultSettings();
    settings.endpoints = {kRefused, "http://127.0.0.1:2", "http://127.0.0.1:3",
                          "http://127.0.0.1:4", "http://127.0.0.1:5"};
    settings.mainSiteHost = "main.test.example";
    settings.codeHostApi = kRefused;
    settings.codeHostWeb = kRefused;
    // Pins are SHA-256 hex of the executables themselves, keyed "sing-box" and "xray" regardless
    // of the name passed to ensure.
    settings.coreSha256 = {{"sing-box", sha256Hex(kSingBox)}, {"xray", sha256Hex(kXray)}};
  }
  void TearDown() override {
    // PATH is restored before the folders go, so later tests never see a search path naming a
    // deleted directory.
    searchPath.reset();
    if (!root.empty()) fs::remove_all(root);
  }

  Result<std::string> ensure(const std::string& core, size_t maxMember = kMaxArchiveMemberBytes) {
    // The pinned connect includes the TLS handshake, which can take over a second under
    // Wine on a busy machine.
    ServiceClient service(settings, ServiceTimeouts{2000ms, 10000ms, 5000ms});
    // Passes both folders to ensureCoreBinary: the data folder as a string, and prog as the
    // directory searched for a copy beside the program. The two 10 s values are the download
    // timeouts. maxMember bounds the size of an archive member that may be taken, which
    // MemberPastTheBoundIsRefused probes byte-exactly.
    ProvisionContext ctx{service, settings, data.string(), prog, 10000ms, 10000ms, maxMember};
    return ensureCoreBinary(ctx, core);
  }

  // Plain writes: the test needs no durability, and syncing a megabyte costs ~50 ms.
  static void place(const fs::path& file, const std::string& bytes) {
    // Creates the parent folders first. A failed ASSERT here returns only from place, not from the
    // calling test.
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    ASSERT_EQ(fs::file_size(file), bytes.size()) << file;
  }
  static std::string content(const fs::path& file) {
    // Reads at most 8 MiB. An unreadable file yields a marker that never equals a core, so
    // equality checks fail instead of throwing.
    return readFile(file, size_t{8} << 20).value_or("<unreadable>");
  }
  static fs::perms mode(const fs::path& file) { return fs::status(file).permissions(); }
};

}  // namespace

// For each core, a single mirror at index 0 serves the published archive into a fresh data folder.
// The test checks the installed bytes, file modes, the version text and the request sent, and that
// a second call with the copy current makes no request.
TEST_F(ProvisioningTest, InstallsThePinnedCoreFromTheFirstMirror) {
  struct Case {
    const char* core;
    std::string mirrorPath;
    std::string archive;
    std::string version;
    std::string installed;
  };
  const Case cases[] = {
      {"singbox", kSingBoxMirrorPath, kSingBoxArchive, "1.12.25", kSingBox},
      {"xray", kXrayMirrorPath, kXrayArchive, "v26.11.9", kXray},
  };
  for (const auto& c : cases) {
    const CoreFiles f = filesOf(c.core);
    FakeService mirror;
    mirror.on(c.mirrorPath, {200, c.archive, "application/octet-stream"});
    settings.endpoints[0] = mirror.base();
    fs::remove_all(data);
    fs::create_directories(data);
    // The install must overwrite this leftover temporary file and remove it once the executable is
    // in place.
    place(data / f.temp, "stale");  // left by a failed rename

    auto got = ensure(c.core);
    ASSERT_TRUE(got.has_value()) << c.core << ": " << got.error().message();
    EXPECT_EQ(*got, (data / f.exe).string()) << c.core;
    // The first member of that name, from the sub-folder, not the later decoy.
    EXPECT_TRUE(content(data / f.exe) == c.installed) << c.core;
    // Masked with perms::all so that only the permission bits are compared.
    EXPECT_EQ(mode(data / f.exe) & fs::perms::all, kExecutableFile) << c.core;
    EXPECT_EQ(content(data / f.version), c.version) << c.core;
    EXPECT_EQ(mode(data / f.version) & fs::perms::all, kOwnerOnlyFile) << c.core;
    EXPECT_FALSE(fs::exists(data / f.temp)) << c.core;

    // Exactly one request, a GET that carries the program's current version in its User-Agent.
    auto seen = mirror.seen();
    ASSERT_EQ(seen.size(), 1u) << c.core;
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].path, c.mirrorPath);
    EXPECT_EQ(seen[0].header("User-Agent"), "Quillnet-Desktop/" + test::currentVersion());

    // Now current: the next start asks nobody.
    auto again = ensure(c.core);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(mirror.seen().size(), 1u) << c.core;
  }
}

// Each failing mirror is tried once and skipped. A short body (kMinCoreBytes - 1 bytes) counts as
// a failure even with status 200, and the chain stops at the first good reply, so the source after
// it is never contacted.
TEST_F(ProvisioningTest, MirrorChainGoesOnPastErrorsAndShortBodies) {
  FakeService failing, shortBody, good, unasked;
  failing.on("/download/core/*", {500, "oops"});
  shortBody.on("/download/core/*", {200, std::string(kMinCoreBytes - 1, 'x')});
  good.on(kSingBoxMirrorPath, {200, kSingBoxArchive});
  unasked.on("/download/core/*", {200, kSingBoxArchive});
  // The stored backups come right after the default API base.
  place(data / "backup_endpoints.json", "[\"" + shortBody.base() + "\", \"not a base\"]");
  settings.endpoints[0] = failing.base();
  settings.endpoints[1] = good.base();
  settings.endpoints[2] = unasked.base();
  auto got = ensure("singbox");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(content(data / kSingBoxExe) == kSingBox);
  EXPECT_EQ(failing.hits(kSingBoxMirrorPath), 1u);
  EXPECT_EQ(shortBody.hits(kSingBoxMirrorPath), 1u);
  EXPECT_EQ(good.hits(kSingBoxMirrorPath), 1u);
  EXPECT_TRUE(unasked.seen().empty());
}

// The fixed-IP backup is an https base written with a loopback IP. The test expects requests to it
// to carry the main site's name, both in the Host header and as the TLS server name, and to verify
// the certificate against the test CA.
TEST_F(ProvisioningTest, FixedIpBackupIsAskedUnderTheMainSiteName) {
  TestPki pki;
  ASSERT_TRUE(pki.ok()) << pki.error();
  FakeService site(pki, "main.test.example");
  const std::string fixed = "https://127.0.0.1:" + std::to_string(site.port());
  // Only index 4 is reachable; every other endpoint and the code host refuse.
  settings.endpoints[4] = fixed;
  settings.caFile = pki.caFile();

  // Failing there is reported under the IP base as listed.
  auto failed = ensure("singbox");
  ASSERT_FALSE(failed.has_value());
  // With no route set, the site answers 404. The error's last part names the backup by its IP
  // base, as listed in the settings, not by the host name it was asked under.
  const std::string suffix = " (зеркало: " + fixed + ": HTTP 404)";
  const std::string& msg = failed.error().message();
  EXPECT_TRUE(msg.size() > suffix.size() && msg.substr(msg.size() - suffix.size()) == suffix)
      << msg;

  site.on(kSingBoxMirrorPath, {200, kSingBoxArchive});
  auto got = ensure("singbox");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(content(data / kSingBoxExe) == kSingBox);
  auto seen = site.seen();
  // Both requests, the failed one and the successful one, went to the IP address yet carry the
  // site's name.
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& req : seen) {
    EXPECT_EQ(req.path, kSingBoxMirrorPath);
    EXPECT_EQ(req.header("Host"), "main.test.example:" + std::to_string(site.port()));
    EXPECT_EQ(req.sniName, "main.test.example");
  }
}

// With every mirror refused, sing-box comes from the pinned release record and xray from a fixed
// download path on the web base. The xray download needs no release query, hence three requests in
// all.
TEST_F(ProvisioningTest, CodeHostFallbackFetchesThePinnedRelease) {
  FakeService host;
  settings.codeHostApi = host.base();
  settings.codeHostWeb = host.base() + "/";
  nlohmann::json record = {
      {"tag_name", "v1.12.25"},
      {"assets",
       {{{"name", kOtherPlatformAsset}, {"browser_download_url", kRefused}},
        {{"name", kOtherTypeAsset}, {"browser_download_url", kRefused}},
        {{"name", "sing-box-1.12.25-" + kPlatform + kSingBoxExt},
         {"browser_download_url", host.base() + "/dl/first.tar.gz"}},
        {{"name", kLaterAsset}, {"browser_download_url", host.base() + "/dl/second.tar.gz"}}}}};
  // Among the four assets, only the third carries exactly the platform and extension. The first
  // two point at a refusing address, so picking either would fail the install.
  host.on(kReleaseQueryPath, {200, record.dump()});
  // The asset's status is not looked at; the pinned checksum decides.
  host.on("/dl/first.tar.gz", {500, kSingBoxArchive});
  host.on(kXrayAssetPath, {200, kXrayArchive});

  auto sb = ensure("singbox");
  ASSERT_TRUE(sb.has_value()) << sb.error().message();
  EXPECT_TRUE(content(data / kSingBoxExe) == kSingBox);
  EXPECT_EQ(content(data / "sing-box.ver"), "1.12.25");
  auto xr = ensure("xray");
  ASSERT_TRUE(xr.has_value()) << xr.error().message();
  EXPECT_TRUE(content(data / kXrayExe) == kXray);
  EXPECT_EQ(content(data / "xray.ver"), "v26.11.9");

  auto seen = host.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].path, kReleaseQueryPath);
  // The API query carries a fixed "1.0" User-Agent, unlike the mirrors' current-version one. The
  // asset downloads below carry none at all.
  EXPECT_EQ(seen[0].header("User-Agent"), "Quillnet-Desktop/1.0");
  EXPECT_EQ(seen[1].path, "/dl/first.tar.gz");
  EXPECT_EQ(seen[1].header("User-Agent"), "");
  EXPECT_EQ(seen[2].path, kXrayAssetPath);
  EXPECT_EQ(seen[2].header("User-Agent"), "");
}

// Each case builds its own servers, starts from the initial settings and an absent data folder,
// and expects one exact error message. It also expects that neither core left an executable,
// temporary or version file behind.
TEST_F(ProvisioningTest, EveryFailureHasItsMessage) {
  // The first mirror is the default API base, the last one the fixed-IP backup ("{fixed}"
  // in the texts), which answers 404 unless a case says otherwise; the rest refuse.
  struct Stands {
    // mirror is installed at index 0 only by mirrorServes, host becomes the code host only when a
    // case sets it, and fixed is always placed at index 4 before the setup runs.
    FakeService mirror, host, fixed;
  };
  using Setup = std::function<void(Stands&, ProvisioningTest&)>;
  struct Case {
    const char* name;
    const char* core;
    Setup setup;
    std::string want;  // "…" stands for a text of the HTTP client or the archive reader
  };
  // The suffix that a code-host failure gets when the mirrors fail too, ending with the fixed
  // backup's 404.
  const std::string mirrorDown = " (зеркало: {fixed}: HTTP 404)";
  const Setup nothing = [](Stands&, ProvisioningTest&) {};
  // Points the API base at host and has it answer the release query with the given body and
  // status.
  auto release = [](const std::string& body, int status = 200) -> Setup {
    return [=](Stands& st, ProvisioningTest& t) {
      t.settings.codeHostApi = st.host.base();
      st.host.on(kReleaseQueryPath, {status, body});
    };
  };
  auto mirrorServes = [](const std::string& path, const std::string& body) -> Setup {
    return [=](Stands& st, ProvisioningTest& t) {
      t.settings.endpoints[0] = st.mirror.base();
      st.mirror.on(path, {200, body});
    };
  };
  // Runs another setup, then sets the core's pin to a single space. The expected text shows that a
  // blank pin is treated as no pin at all.
  auto unpinned = [](Setup setup, const char* key) -> Setup {
    return [=](Stands& st, ProvisioningTest& t) {
      setup(st, t);
      t.settings.coreSha256[key] = " ";
    };
  };
  // 64 KiB of noise placed ahead of the too-small executable, so the case reaches the member check
  // rather than ending on a short reply.
  const std::string filler = noise(64 * 1024, 9);
  const Case cases[] = {
      {"sing-box release query refused", "singbox", nothing,
       "не удалось получить релиз sing-box: …" + mirrorDown},
      {"sing-box release record not JSON", "singbox", release("<html>rate limited</html>"),
       "ошибка ответа GitHub API: …" + mirrorDown},
      {"sing-box assets of the wrong shape", "singbox", release(R"({"assets":"none"})"),
       "ошибка ответа GitHub API: …" + mirrorDown},
      {"sing-box error record without assets", "singbox",
       release(R"({"message":"Not Found"})", 404),
       "не найден бинарник sing-box для " + kPlatform + mirrorDown},
      {"sing-box no asset of our platform and type", "singbox",
       release(R"({"assets":[{"name":"sing-box-linux-amd64.zip","browser_download_url":"x"},
                             {"name":"sing-box-windows-amd64.tar.gz"}]})"),
       "не найден бинарник sing-box для " + kPlatform + mirrorDown},
      {"sing-box asset download refused", "singbox",
       release(R"({"assets":[{"name":"sing-box-1.12.25-)" + kPlatform + kSingBoxExt + R"(",
                              "browser_download_url":"http://127.0.0.1:1/a.tar.gz"}]})"),
       "ошибка скачивания ядра sing-box: …" + mirrorDown},
      {"sing-box mirror body of 1,048,575 bytes", "singbox",
       [](Stands& st, ProvisioningTest&) {
         st.fixed.on("/download/core/*", {200, std::string(kMinCoreBytes - 1, 'x')});
       },
       "не удалось получить релиз sing-box: … (зеркало: {fixed}: HTTP 200)"},
      {"no mirror address forms a URL", "singbox",
       [](Stands&, ProvisioningTest& t) {
         // This also overwrites index 4, which the loop set before running the setup, so no
         // endpoint at all forms a URL.
         t.settings.endpoints = {"a", "b", "ftp://c", " ", "e"};
       },
       "не удалось получить релиз sing-box: … (зеркало: нет доступных зеркал)"},
      {"sing-box archive without the executable", "singbox",
       mirrorServes(
           kSingBoxMirrorPath,
           makeArchive(kSingBoxFormat,
                       {{"sing-box-1.12.25-" + kPlatform + "/" + kSingBoxWrongExe, kSingBox}})),
       "бинарник sing-box не найден в архиве"},
      {"sing-box executable of 1,048,575 bytes", "singbox",
       mirrorServes(kSingBoxMirrorPath,
                    makeArchive(kSingBoxFormat,
                                {{"pad", filler}, {kSingBoxExe, noise(kMinCoreBytes - 1, 3)}})),
       "бинарник sing-box не найден в архиве"},
      {"sing-box checksum differs", "singbox",
       mirrorServes(kSingBoxMirrorPath, singBoxArchive(kOld)),
       "контрольная сумма ядра sing-box не совпадает с ожидаемой"},
      {"sing-box without a pinned checksum", "singbox",
       unpinned(mirrorServes(kSingBoxMirrorPath, kSingBoxArchive), "sing-box"),
       "нет контрольной суммы для проверки ядра sing-box"},
      {"sing-box mirror reply that is no archive", "singbox",
       mirrorServes(kSingBoxMirrorPath, std::string(kMinCoreBytes, '<')), "open archive: …"},
      {"xray both sources refused", "xray", nothing,
       "не удалось скачать ядро Xray: …" + mirrorDown},
      {"xray code host answers 404", "xray",
       [](Stands& st, ProvisioningTest& t) { t.settings.codeHostWeb = st.host.base(); },
       "не удалось скачать ядро Xray (HTTP 404)"},
      {"xray archive without the executable", "xray",
       mirrorServes(kXrayMirrorPath, makeArchive(ArchiveFormat::kZip, {{kXrayWrongExe, kXray}})),
       "бинарник Xray не найден в архиве"},
      {"xray checksum differs", "xray", mirrorServes(kXrayMirrorPath, xrayArchive(kOld)),
       "контрольная сумма ядра Xray не совпадает с ожидаемой"},
      {"xray without a pinned checksum", "xray",
       unpinned(mirrorServes(kXrayMirrorPath, kXrayArchive), "xray"),
       "нет контрольной суммы для проверки ядра Xray"},
      {"xray install where the data folder is a file", "xray",
       [&](Stands& st, ProvisioningTest& t) {
         mirrorServes(kXrayMirrorPath, kXrayArchive)(st, t);
         // data becomes a regular file, so opening the temporary inside it fails. The expected
         // path was built from data when the case list was made.
         place(t.data, "not a folder");
       },
       "open " + (data / filesOf("xray").temp).string() + ": …"},
  };
  // Settings are captured after SetUp, so every case starts from the same refusing sources and
  // pins.
  const Settings initial = settings;
  for (const auto& c : cases) {
    Stands st;
    settings = initial;
    settings.endpoints[4] = st.fixed.base();
    fs::remove_all(data);
    c.setup(st, *this);

    auto got = ensure(c.core);
    ASSERT_FALSE(got.has_value()) << c.name;
    const std::string& msg = got.error().message();
    const std::string want = replaceAll(c.want, "{fixed}", st.fixed.base());
    // "…" is a wildcard. Text before it must be a prefix of the message and text after it a
    // suffix.
    const size_t gap = want.find("…");
    if (gap == std::string::npos) {
      EXPECT_EQ(msg, want) << c.name;
    } else {
      // The +3 skips the wildcard, which is three bytes in UTF-8. For example, "open archive: …"
      // gives head "open archive: " and an empty tail.
      const std::string head = want.substr(0, gap), tail = want.substr(gap + 3);
      // The strict > requires the wildcard to stand for at least one byte.
      EXPECT_TRUE(msg.size() > head.size() + tail.size() && msg.rfind(head, 0) == 0 &&
                  msg.compare(msg.size() - tail.size(), tail.size(), tail) == 0)
          << c.name << ": " << msg;
    }
    // Nothing was written, not even the temporary.
    for (const char* core : {"singbox", "xray"}) {
      // Both cores are checked in every case, so a failure installing one core cannot have written
      // the other's files either.
      const CoreFiles files = filesOf(core);
      for (const std::string& f : {files.exe, files.temp, files.version}) {
        EXPECT_FALSE(fs::exists(data / f)) << c.name << ": " << f;
      }
    }
  }
}

// The member bound is inclusive: a bound one byte under the executable's size rejects it as
// absent, and a bound equal to its size accepts it.
TEST_F(ProvisioningTest, MemberPastTheBoundIsRefused) {
  FakeService mirror;
  mirror.on(kSingBoxMirrorPath, {200, kSingBoxArchive});
  settings.endpoints[0] = mirror.base();
  auto refused = ensure("singbox", kSingBox.size() - 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "бинарник sing-box не найден в архиве");
  auto taken = ensure("singbox", kSingBox.size());
  ASSERT_TRUE(taken.has_value()) << taken.error().message();
}

TEST_F(ProvisioningTest, OlderUsableCopyAfterAFailedDownload) {
  enum class Expect { kOldCopy, kError };
  struct Case {
    const char* name;
    const char* core;
    FakeReply mirrorReply;  // from every mirror
    FakeReply hostReply;    // from the code host, every path
    Expect expect;
    std::string message;
  };
  const FakeReply down{404, "{}"};
  // sing-box falls back to an installed copy after any failed download, bad checksum or unreadable
  // archive included. xray falls back only when no source delivers. A reply that is no archive, or
  // a checksum mismatch, ends in an error even with a copy present.
  const Case cases[] = {
      {"sing-box, every source down", "singbox", down, down, Expect::kOldCopy, ""},
      {"sing-box, checksum differs",
       "singbox",
       {200, singBoxArchive(coreBytes("evil"))},
       down,
       Expect::kOldCopy,
       ""},
      {"sing-box, reply is no archive",
       "singbox",
       {200, std::string(kMinCoreBytes, 'x')},
       down,
       Expect::kOldCopy,
       ""},
      {"xray, every source down", "xray", down, down, Expect::kOldCopy, ""},
      {"xray, code host answers 500", "xray", down, {500, kXrayArchive}, Expect::kOldCopy, ""},
      {"xray, reply is no archive",
       "xray",
       {200, std::string(kMinCoreBytes, 'x')},
       down,
       Expect::kError,
       "open archive: "},
      {"xray, checksum differs",
       "xray",
       {200, xrayArchive(coreBytes("evil"))},
       down,
       Expect::kError,
       "контрольная сумма ядра Xray не совпадает с ожидаемой"},
  };
  for (const auto& c : cases) {
    FakeService mirror, host;
    mirror.on("/download/core/*", c.mirrorReply);
    host.on("/*", c.hostReply);
    settings.endpoints[0] = mirror.base();
    settings.codeHostApi = settings.codeHostWeb = host.base();
    const CoreFiles f = filesOf(c.core);
    // The old version texts differ from the pinned ones, so the installed copy is stale and a
    // download is attempted first.
    const std::string oldVersion = std::string(c.core) == "xray" ? "v26.10.1" : "1.12.24";
    fs::remove_all(data);
    place(data / f.exe, kOld);
    place(data / f.version, oldVersion);

    auto got = ensure(c.core);
    if (c.expect == Expect::kOldCopy) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, (data / f.exe).string()) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message().rfind(c.message, 0), 0u)
          << c.name << ": " << got.error().message();
    }
    // Whichever way a case ends, the old executable and version text must be untouched and no
    // temporary left behind.
    EXPECT_GE(mirror.seen().size(), 1u) << c.name;  // a download was tried
    EXPECT_TRUE(content(data / f.exe) == kOld) << c.name;
    EXPECT_EQ(content(data / f.version), oldVersion) << c.name;
    EXPECT_FALSE(fs::exists(data / f.temp)) << c.name;
  }
}

// An installed copy is used without any request only if it is larger than kMinCoreBytes and its
// version file, trimmed of surrounding whitespace, equals the pinned text exactly.
TEST_F(ProvisioningTest, InstalledCopyCountsByItsSizeAndVersionText) {
  struct Case {
    const char* core;
    size_t size;
    std::optional<std::string> version;  // nullopt: no version file
    bool downloads;
  };
  // For example, exactly kMinCoreBytes bytes triggers a download, " 1.12.25\r\n" passes after
  // trimming, xray's "26.11.9" fails for lacking the "v", and a missing version file means a
  // download.
  const Case cases[] = {
      {"singbox", kMinCoreBytes + 1, "1.12.25", false},
      {"singbox", kMinCoreBytes, "1.12.25", true},
      {"singbox", kMinCoreBytes + 1, "1.12.25\n", false},
      {"singbox", kMinCoreBytes + 1, " 1.12.25\r\n", false},
      {"singbox", kMinCoreBytes + 1, "1.12.24", true},
      {"singbox", kMinCoreBytes + 1, std::nullopt, true},
      {"xray", kMinCoreBytes + 1, "v26.11.9\n", false},
      {"xray", kMinCoreBytes, "v26.11.9", true},
      {"xray", kMinCoreBytes + 1, "26.11.9", true},
  };
  for (const auto& c : cases) {
    FakeService mirror;
    mirror.on(kSingBoxMirrorPath, {200, kSingBoxArchive});
    mirror.on(kXrayMirrorPath, {200, kXrayArchive});
    settings.endpoints[0] = mirror.base();
    const bool xray = std::string(c.core) == "xray";
    const CoreFiles f = filesOf(c.core);
    const std::string trace =
        std::string(c.core) + " " + std::to_string(c.size) + " " + c.version.value_or("(none)");
    fs::remove_all(data);
    // A copy unlike either archive's executable, so the content check tells a kept copy from a
    // replaced one.
    const std::string old = coreBytes("installed", c.size);
    place(data / f.exe, old);
    if (c.version) place(data / f.version, *c.version);

    auto got = ensure(c.core);
    ASSERT_TRUE(got.has_value()) << trace << ": " << got.error().message();
    EXPECT_EQ(*got, (data / f.exe).string()) << trace;
    // When a download happens, the served executable replaces the copy; otherwise the placed bytes
    // remain.
    EXPECT_EQ(mirror.seen().size(), c.downloads ? 1u : 0u) << trace;
    EXPECT_TRUE(content(data / f.exe) == (c.downloads ? (xray ? kXray : kSingBox) : old)) << trace;
  }
}

// A regular file of the core's name in the program folder wins over the data folder, however small
// it is. A directory of that name is ignored.
TEST_F(ProvisioningTest, CopyBesideTheProgramComesFirst) {
  FakeService mirror;
  mirror.on(kSingBoxMirrorPath, {200, kSingBoxArchive});
  mirror.on(kXrayMirrorPath, {200, kXrayArchive});
  settings.endpoints[0] = mirror.base();
  for (const std::string core : {"singbox", "xray"}) {
    const CoreFiles f = filesOf(core);
    const std::string& exe = f.exe;
    // A usable data copy without a version file, which alone would mean a download.
    place(data / exe, kOld);
    // A folder of that name beside the program does not count...
    fs::create_directories(prog / exe);
    // The directory is passed over and the data copy, lacking a version file, is replaced by a
    // download.
    auto got = ensure(core);
    ASSERT_TRUE(got.has_value()) << exe;
    EXPECT_EQ(*got, (data / exe).string()) << exe;
    fs::remove_all(prog / exe);

    // ...but a file does, whatever its size, and no version file is read or written.
    fs::remove_all(data);
    place(data / exe, kOld);
    // Four bytes, far under kMinCoreBytes, yet still taken, with no request made and no version
    // file created.
    place(prog / exe, "tiny");
    const size_t before = mirror.seen().size();
    got = ensure(core);
    ASSERT_TRUE(got.has_value()) << exe;
    EXPECT_EQ(*got, (prog / exe).string()) << exe;
    EXPECT_EQ(mirror.seen().size(), before) << exe;
    EXPECT_FALSE(fs::exists(data / f.version)) << exe;
  }
}

// A sing-box found on PATH is used as it is, with no download and no version file. xray is never
// looked up there and is installed into data even with an executable of its name on PATH.
TEST_F(ProvisioningTest, SearchPathIsConsultedForSingBoxOnly) {
  FakeService mirror;
  mirror.on(kXrayMirrorPath, {200, kXrayArchive});
  settings.endpoints[0] = mirror.base();
  // Programs on the search path; never run here.
  for (const std::string& exe : {kSingBoxExe, kXrayExe}) {
    // An executable shell script, so the lookup finds a real program file; the test only checks
    // paths.
    place(pathDir / exe, "#!/bin/sh\nexit 0\n");
    fs::permissions(pathDir / exe, fs::perms(0755));
  }
#ifdef _WIN32
  // The lookup adds the extension as PATHEXT spells it (".EXE"); names match in any case.
  const auto onPath = [&](const std::string& found) {
    // Compared case-insensitively because the lookup may return the extension spelled in upper
    // case.
    return lowerAscii(found) == lowerAscii((pathDir / kSingBoxExe).string());
  };
#else
  const auto onPath = [&](const std::string& found) {
    return found == (pathDir / kSingBoxExe).string();
  };
#endif
  auto sb = ensure("singbox");
  ASSERT_TRUE(sb.has_value()) << sb.error().message();
  EXPECT_TRUE(onPath(*sb)) << *sb;
  EXPECT_TRUE(mirror.seen().empty());
  EXPECT_FALSE(fs::exists(data / "sing-box.ver"));

  auto xr = ensure("xray");
  ASSERT_TRUE(xr.has_value()) << xr.error().message();
  EXPECT_EQ(*xr, (data / kXrayExe).string());
  EXPECT_EQ(mirror.hits(kXrayMirrorPath), 1u);
  // The data folder, absent until now, is created by the xray install with owner-only permissions.
  EXPECT_EQ(mode(data) & fs::perms::all, kOwnerOnlyDir);  // made by the install

  // Any name other than "xray" means sing-box.
  auto other = ensure("v2ray");
  // "v2ray" resolves through the same PATH lookup as "singbox".
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(onPath(*other)) << *other;
}

// Runs the support tool as a child process. It reads its settings from the file named by
// QUILLNET_SETTINGS and installs into the per-user data folder: LOCALAPPDATA on Windows,
// XDG_DATA_HOME elsewhere, with LOCALAPPDATA unset.
TEST_F(ProvisioningTest, SupportToolEnsureCore) {
  FakeService mirror;
  mirror.on(kSingBoxMirrorPath, {200, kSingBoxArchive});
  // The JSON keys mirror the Settings fields set in SetUp; only the first endpoint serves, and
  // only the sing-box archive.
  nlohmann::json s = {
      {"endpoints",
       {mirror.base(), "http://127.0.0.1:2", "http://127.0.0.1:3", "http://127.0.0.1:4",
        "http://127.0.0.1:5"}},
      {"code_host_api", kRefused},
      {"code_host_web", kRefused},
      {"core_sha256", {{"sing-box", sha256Hex(kSingBox)}, {"xray", sha256Hex(kXray)}}}};
  place(root / "settings.json", s.dump());
  ScopedEnv settingsFile("QUILLNET_SETTINGS", (root / "settings.json").string());
#ifdef _WIN32
  ScopedEnv localAppData("LOCALAPPDATA", (root / "local").string());
  const fs::path installed = root / "local" / "Quillnet" / kSingBoxExe;
#else
  ScopedEnv localAppData("LOCALAPPDATA", std::nullopt);
  ScopedEnv xdgDataHome("XDG_DATA_HOME", (root / "xdg").string());
  const fs::path installed = root / "xdg" / "quillnet" / kSingBoxExe;
#endif
  auto tool = [](const std::string& arg) {
    // A failure to run the tool is flagged here, and a result with exit code -1 is returned so the
    // caller's checks fail rather than crash.
    auto r = runCommand({QUILLNET_TOOL, "ensure-core", arg}, 60s);
    EXPECT_TRUE(r.has_value());
    return r ? *r : CommandResult{-1, "", ""};
  };

  auto ok = tool("singbox");
  EXPECT_EQ(ok.exitCode, 0) << ok.errTail;
  // A JSON string: Windows' backslashes come escaped.
  EXPECT_EQ(ok.out, "{\"path\":" + nlohmann::json(installed.string()).dump() + "}\n");
  // On success the tool prints exactly one line of JSON holding the installed path.
  EXPECT_TRUE(content(installed) == kSingBox);

  // No source serves xray, so the tool exits with 1 and nothing on stdout, and its stderr starts
  // with the download error.
  auto failed = tool("xray");
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.errTail.rfind("не удалось скачать ядро Xray: ", 0), 0u) << failed.errTail;

  // Unlike ensureCoreBinary, the tool rejects names other than the two cores, with exit code 1 and
  // a usage line.
  auto usage = tool("v2ray");
  EXPECT_EQ(usage.exitCode, 1);
  EXPECT_NE(usage.errTail.find("ensure-core singbox|xray"), std::string::npos) << usage.errTail;
}
