// Installing a new version: verification of the download, the swap beside the executable
// and its rollback, against a local stand-in for the service and a stand-in executable.
#include "app/update_install.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/ed25519_key.h"
#include "fixtures/fake_service.h"
#include "fixtures/file_modes.h"
#include "fixtures/temp_dir.h"
#include "fixtures/versions.h"
#include "util/build_info.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/process.h"

namespace quillnet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

const std::string kDownloadPath = "/download/" + std::string(kOsName);
constexpr size_t kMin = 1024;  // the smallest download taken in these cases
constexpr size_t kMax = 8192;  // and the largest read

std::string bytesOf(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + static_cast<char>(i * 7));
  return s;
}

struct UpdateInstallTest : ::testing::Test {
  fs::path dir, exe;
  test::FakeService service;
  test::Ed25519Key key;
  std::unique_ptr<ServiceClient> client;
  // As large as a download may be, so that serving it is possible.
  const std::string oldBytes = bytesOf(3000, 'o');
  const std::string newBytes = bytesOf(4000, 'n');
  std::optional<std::vector<std::string>> started;

  void SetUp() override {
    ASSERT_TRUE(key.valid());
    dir = test::makeTempDir("update-install");
    ASSERT_FALSE(dir.empty());
    exe = dir / ("quillnet" + std::string(kExeSuffix));
    ASSERT_TRUE(writeFileAtomic(exe, oldBytes));
    Settings s = defaultSettings();
    s.endpoints = {service.base()};
    client = std::make_unique<ServiceClient>(s, ServiceTimeouts{2s, 5s, 1s});
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // The service offers `served` for download as `version`, announcing `sha` and `sig`.
  void offer(const std::string& served, const std::string& sha, const std::string& sig,
             const std::string& version = test::laterVersion(), bool available = true) {
    json entry = {{"version", version}, {"available", available}, {"sha256", sha}, {"sig", sig}};
    service.on("/api/app/version", {200, json{{std::string(kOsName), entry}}.dump()});
    service.on(kDownloadPath, {200, served, "application/octet-stream"});
  }
  void offerSigned(const std::string& bytes) { offer(bytes, sha256Hex(bytes), key.sign(bytes)); }

  UpdateInstall install(bool autostart = false) {
    UpdateInstall u{*client, dir.string(), key.publicHex(), autostart, "stable", "hw"};
    u.executable = exe;
    u.minBytes = kMin;
    u.maxBytes = kMax;
    u.startProgram = [this](const std::vector<std::string>& argv) {
      started = argv;
      return Status{};
    };
    return u;
  }

  std::string content(const fs::path& p) { return readFile(p).value_or("<missing>"); }
  fs::path newFile() const { return fs::path(exe.string() + ".new"); }
  fs::path oldFile() const { return fs::path(exe.string() + ".old"); }

  // The failed install left the running program's file alone, no ".new" and no start.
  void expectUntouched(const std::string& why) {
    EXPECT_EQ(content(exe), oldBytes) << why;
    EXPECT_FALSE(fs::exists(newFile())) << why;
    EXPECT_FALSE(started) << why;
  }
};

TEST_F(UpdateInstallTest, AVerifiedDownloadReplacesTheExecutableAndStartsIt) {
  offerSigned(newBytes);
  for (bool autostart : {false, true}) {
    ASSERT_TRUE(writeFileAtomic(exe, oldBytes));
    (void)removeFile(dir / std::string(kInstalledUpdateFile));  // installed afresh each time
    started.reset();
    auto st = installDesktopUpdate(install(autostart));
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(content(exe), newBytes);
    EXPECT_EQ(test::modeOf(exe), test::kExecutableFile);
    EXPECT_EQ(content(oldFile()), oldBytes);
    EXPECT_FALSE(fs::exists(newFile()));
    const std::string after = std::string(kAfterUpdateArg) + std::to_string(currentProcessId());
    const std::vector<std::string> expected =
        autostart ? std::vector<std::string>{exe.string(), "--autostart", after}
                  : std::vector<std::string>{exe.string(), after};
    EXPECT_EQ(started, expected);
  }
  cleanupOldBinary(exe);
  EXPECT_FALSE(fs::exists(oldFile()));
  EXPECT_EQ(content(exe), newBytes);
  cleanupOldBinary(exe);  // nothing left to remove is no error
}

TEST_F(UpdateInstallTest, ADownloadThatFailsVerificationIsRemovedAndNothingIsSwapped) {
  test::Ed25519Key otherKey;
  const std::string goodSig = key.sign(newBytes);
  const std::string goodSha = sha256Hex(newBytes);
  const std::string cut = newBytes.substr(0, 3000);
  const std::string tooLong = bytesOf(kMax + 100, 'L');
  struct Case {
    const char* what;
    std::string served, sha, sig;
    std::string publicKey;  // empty: the test's release key
    std::string error;
  } cases[] = {
      {"wrong checksum", newBytes, sha256Hex("else"), goodSig, "",
       "контрольная сумма SHA-256 не совпала (получено " + goodSha.substr(0, 12) + ", ожидалось " +
           sha256Hex("else").substr(0, 12) + ")"},
      {"signature of other bytes", newBytes, goodSha, key.sign("else"), "",
       "цифровая подпись обновления не прошла проверку"},
      {"signed with another key", newBytes, goodSha, otherKey.sign(newBytes), "",
       "цифровая подпись обновления не прошла проверку"},
      {"no signature", newBytes, goodSha, "", "", "цифровая подпись обновления не прошла проверку"},
      {"signature not base64", newBytes, goodSha, "not*base64", "", "некорректный формат подписи"},
      {"no release key", newBytes, goodSha, goodSig, " ", "некорректный публичный ключ релиза"},
      {"short release key", newBytes, goodSha, goodSig, "abcd",
       "некорректный публичный ключ релиза"},
      {"cut short, no checksum given", cut, "", goodSig, "",
       "цифровая подпись обновления не прошла проверку"},
      {"cut at the largest size", tooLong, "", key.sign(tooLong), "",
       "цифровая подпись обновления не прошла проверку"},
  };
  for (const auto& c : cases) {
    offer(c.served, c.sha, c.sig);
    UpdateInstall u = install();
    if (!c.publicKey.empty()) u.releasePublicKey = c.publicKey;
    auto st = installDesktopUpdate(u);
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().message(), c.error) << c.what;
    expectUntouched(c.what);
  }
}

TEST_F(UpdateInstallTest, ADownloadBelowTheSmallestSizeIsRefusedByTheMirror) {
  const std::string small = bytesOf(kMin - 1, 's');
  offerSigned(small);
  auto st = installDesktopUpdate(install());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "не удалось скачать обновление: " + service.base() + ": HTTP 200");
  expectUntouched("short download");
}

TEST_F(UpdateInstallTest, AFailedRenameLeavesTheRunningExecutableInPlace) {
  offerSigned(newBytes);
  struct Case {
    const char* what;
    std::function<bool(const fs::path& from, const fs::path& to)> failsOn;
    std::string errorStart;
  } cases[] = {
      {"executable to .old",
       [](const fs::path&, const fs::path& to) { return to.string().ends_with(".old"); },
       "не удалось заменить файл: "},
      {".new to executable",
       [](const fs::path& from, const fs::path&) { return from.string().ends_with(".new"); },
       "refused"},
  };
  for (const auto& c : cases) {
    UpdateInstall u = install();
    u.renameFile = [&](const fs::path& from, const fs::path& to) -> Status {
      if (c.failsOn(from, to)) return fail("refused");
      std::error_code ec;
      fs::rename(from, to, ec);
      return ec ? Status(fail(ec.message())) : Status{};
    };
    auto st = installDesktopUpdate(u);
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().message().rfind(c.errorStart, 0), 0u) << st.error().message();
    expectUntouched(c.what);
  }
}

TEST_F(UpdateInstallTest, AProgramThatCannotStartIsReportedAndTheOldOneIsPutBack) {
  offerSigned(newBytes);
  UpdateInstall u = install();
  u.startProgram = [](const std::vector<std::string>&) { return Status(fail("cannot start")); };
  auto st = installDesktopUpdate(u);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "cannot start");
  EXPECT_EQ(content(exe), oldBytes);
  EXPECT_FALSE(fs::exists(oldFile()));
  EXPECT_FALSE(fs::exists(newFile()));

  // The program is where it was, so a later release replaces it there.
  const std::string later = bytesOf(5000, 'l');
  offerSigned(later);
  st = installDesktopUpdate(install());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(content(exe), later);
  EXPECT_EQ(content(oldFile()), oldBytes);
}

// Nothing is installed that is not a newer release or that is a file this program already
// is or already had: a service that announces a newer version than the file it serves
// would otherwise have every start install the same file again.
TEST_F(UpdateInstallTest, AnOfferThatIsNotNewerOrAFileAlreadyHadIsDeclined) {
  const std::string current = test::currentVersion();
  struct Case {
    const char* what;
    std::string served;
    std::string version;
    bool available;
    bool announceDigest;
    bool downloads;  // the reason shows only in the downloaded bytes
    std::string reason;
  } cases[] = {
      {"the running version", newBytes, current, true, true, false,
       "версия " + current + " не новее установленной " + current},
      {"an older version", newBytes, test::versionBeside(-1, 9), true, true, false,
       "версия " + test::versionBeside(-1, 9) + " не новее установленной " + current},
      {"not marked available", newBytes, test::laterVersion(), false, true, false,
       "версия " + test::laterVersion() + " не предлагается для установки"},
      {"the running file, announced", oldBytes, test::laterVersion(), true, true, false,
       "предложенный файл совпадает с установленной программой"},
      {"the running file, not announced", oldBytes, test::laterVersion(), true, false, true,
       "предложенный файл совпадает с установленной программой"},
  };
  for (const auto& c : cases) {
    offer(c.served, c.announceDigest ? sha256Hex(c.served) : "", key.sign(c.served), c.version,
          c.available);
    const size_t downloadsBefore = service.hits(kDownloadPath);
    bool tunnelStopped = false;
    UpdateInstall u = install();
    u.beforeDownload = [&] { tunnelStopped = true; };
    auto st = installDesktopUpdate(u);
    ASSERT_FALSE(st) << c.what;
    EXPECT_TRUE(st.error().is(ErrorKind::kDeclined)) << c.what;
    EXPECT_EQ(st.error().message(), c.reason) << c.what;
    EXPECT_EQ(service.hits(kDownloadPath) - downloadsBefore, c.downloads ? 1u : 0u) << c.what;
    EXPECT_EQ(tunnelStopped, c.downloads) << c.what;
    expectUntouched(c.what);
    EXPECT_FALSE(fs::exists(oldFile())) << c.what;
  }
}

TEST_F(UpdateInstallTest, TheSameFileIsNotInstalledTwice) {
  offerSigned(newBytes);
  auto st = installDesktopUpdate(install());
  ASSERT_TRUE(st) << st.error().message();
  const fs::path remembered = dir / std::string(kInstalledUpdateFile);
  EXPECT_EQ(content(remembered), sha256Hex(newBytes) + "\n");
  EXPECT_EQ(test::modeOf(remembered), test::kOwnerOnlyFile);

  // The same file offered again to a program that is not it (another copy of the old
  // release, say): still not installed.
  ASSERT_TRUE(writeFileAtomic(exe, oldBytes));
  (void)removeFile(oldFile());
  started.reset();
  for (bool announced : {true, false}) {
    offer(newBytes, announced ? sha256Hex(newBytes) : "", key.sign(newBytes));
    st = installDesktopUpdate(install());
    ASSERT_FALSE(st) << announced;
    EXPECT_TRUE(st.error().is(ErrorKind::kDeclined));
    EXPECT_EQ(st.error().message(), "этот файл уже был установлен ранее");
    expectUntouched("installed before");
  }
}

// The download is judged before anything is written: with the place of ".new" taken by a
// folder, the verification's own verdict is what comes back, not a failed write.
TEST_F(UpdateInstallTest, AnUnverifiedDownloadIsNeverWritten) {
  fs::create_directories(newFile() / "inside");
  offer(newBytes, sha256Hex(newBytes), key.sign("other bytes"));
  auto st = installDesktopUpdate(install());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "цифровая подпись обновления не прошла проверку");
  EXPECT_EQ(content(exe), oldBytes);
  EXPECT_FALSE(started);
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file() || entry.path() == exe) continue;
    EXPECT_NE(content(entry.path()), newBytes) << entry.path();
  }
}

TEST_F(UpdateInstallTest, TheCleanUpAtStartRemovesWhatAnInstallLeftBehind) {
  for (const char* suffix : {".old", ".new"}) {
    const fs::path left = fs::path(exe.string() + suffix);
    ASSERT_TRUE(writeFileAtomic(left, newBytes));
    cleanupOldBinary(exe);
    EXPECT_FALSE(fs::exists(left)) << suffix;
    EXPECT_EQ(content(exe), oldBytes) << suffix;
  }
  cleanupOldBinary(exe);  // nothing left to remove is no error
}

// A program that must not replace itself is told so before anything is asked of the
// service: nothing is downloaded and the tunnel is not stopped for an install that the
// swap would fail or the package manager would undo.
TEST_F(UpdateInstallTest, AProgramThatMustNotReplaceItselfDownloadsNothingAndKeepsTheTunnel) {
  offerSigned(newBytes);
  // Installed by the package manager into a root of its own.
  const fs::path root = dir / "root";
  const fs::path packaged = root / "usr" / "bin" / exe.filename();
  ASSERT_TRUE(writeFileAtomic(packaged, oldBytes));
  ASSERT_TRUE(writeFileAtomic(
      root / "var/lib/dpkg/info/quillnet.list",
      "/.\n/usr\n/usr/bin\n/" + packaged.lexically_relative(root).generic_string() + "\n"));
  struct Case {
    const char* what;
    fs::path executable;
    bool forceReadOnly;  // the place probe answers "not writable"
    std::string reason;
  } cases[] = {
      {"package-managed", packaged, false,
       "программа установлена пакетом системы, обновите её через менеджер пакетов"},
      {"folder not writable", exe, true,
       "папка программы недоступна для записи: " + exe.parent_path().string()},
  };
  for (const auto& c : cases) {
    bool tunnelStopped = false;
    UpdateInstall u = install();
    u.executable = c.executable;
    u.beforeDownload = [&] { tunnelStopped = true; };
    if (c.forceReadOnly) u.probePlace = [](const fs::path&) { return ProgramPlace{false, false}; };
    auto st = installDesktopUpdate(u);
    ASSERT_FALSE(st) << c.what;
    EXPECT_TRUE(st.error().is(ErrorKind::kDeclined)) << c.what;
    EXPECT_EQ(st.error().message(), c.reason) << c.what;
    EXPECT_EQ(service.hits(kDownloadPath), 0u) << c.what;
    EXPECT_EQ(service.hits("/api/app/version"), 0u) << c.what << ": not even asked";
    EXPECT_FALSE(tunnelStopped) << c.what;
    EXPECT_FALSE(started) << c.what;
    EXPECT_EQ(content(c.executable), oldBytes) << c.what;
    EXPECT_FALSE(fs::exists(c.executable.string() + ".new")) << c.what;
    EXPECT_FALSE(fs::exists(c.executable.string() + ".old")) << c.what;
  }
}

// Where the executable lives decides whether it may replace itself: the package database
// of the root it is installed in, and whether its folder takes a new file.
TEST(ProgramPlace, ThePackageDatabaseOfItsRootAndItsFolderDecide) {
  const fs::path dir = test::makeTempDir("program-place");
  ASSERT_FALSE(dir.empty());
  const std::string name = "quillnet" + std::string(kExeSuffix);
  const std::string packageMessage =
      "программа установлена пакетом системы, обновите её через менеджер пакетов";
  struct Case {
    const char* what;
    fs::path executable;  // under the case's own folder
    // Lines of <case folder>/var/lib/dpkg/info/<listName>; none: no database.
    std::optional<std::string> list;
    std::string listName;
    bool readOnly;  // the executable's folder is made read-only
    std::string reason;
  } cases[] = {
      {"a writable folder of the user's", fs::path("app") / name, std::nullopt, "", false, ""},
      {"a read-only folder", fs::path("app") / name, std::nullopt, "", true,
       "папка программы недоступна для записи: "},
      {"listed by its root's database", fs::path("usr/bin") / name,
       "/.\n/usr\n/usr/bin\n/usr/bin/" + name + "\n/usr/share/doc/quillnet\n", "quillnet.list",
       false, packageMessage},
      {"listed, the list with Windows line ends", fs::path("usr/bin") / name,
       "/usr\r\n/usr/bin/" + name + "\r\n", "quillnet.list", false, packageMessage},
      {"listed, in a read-only folder", fs::path("usr/bin") / name, "/usr/bin/" + name + "\n",
       "quillnet.list", true, packageMessage},
      {"the database lists other files", fs::path("usr/bin") / name,
       "/usr/bin/" + name + "-helper\n/usr/share/" + name + "\nusr/bin/" + name + "\n",
       "quillnet.list", false, ""},
      {"another package lists it", fs::path("usr/bin") / name, "/usr/bin/" + name + "\n",
       "quillnet-old.list", false, ""},
  };
  int index = 0;
  for (const auto& c : cases) {
    const fs::path home = dir / std::to_string(index++);
    const fs::path exe = home / c.executable;
    ASSERT_TRUE(writeFileAtomic(exe, "program")) << c.what;
    if (c.list) {
      ASSERT_TRUE(writeFileAtomic(home / "var/lib/dpkg/info" / c.listName, *c.list)) << c.what;
    }
    const fs::path folder = exe.parent_path();
    if (c.readOnly) {
      fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec,
                      fs::perm_options::replace);
      // An account that writes through the folder's modes (root) cannot see this case.
      if (writeFileAtomic(folder / "mode-check", "")) {
        (void)removeFile(folder / "mode-check");
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
        if (!c.list) {
          std::cout
              << "[ SKIPPED  ] " << c.what
              << ": this account writes into read-only folders (root; Windows, where a folder's "
                 "read-only mark does not stop writes)\n";
          continue;
        }
      }
    }
    const ProgramPlace place = probeProgramPlace(exe);
    std::string expected = c.reason;
    if (expected.ends_with(": ")) expected += folder.string();
    EXPECT_EQ(selfUpdateRefusal(place, exe), expected) << c.what;
    EXPECT_EQ(place.packageManaged, expected == packageMessage) << c.what;
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    // The folder is left as it was found: no probe file stays behind.
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(folder)) files += entry.is_regular_file();
    EXPECT_EQ(files, 1u) << c.what;
  }
  // A database lists paths as seen from its own root: one in a folder that is not above
  // the executable, or one naming the executable by its path from another root, says
  // nothing about it.
  const fs::path other = dir / "other";
  ASSERT_TRUE(writeFileAtomic(other / "usr/bin" / name, "program"));
  ASSERT_TRUE(writeFileAtomic(other / "usr/bin/sub/var/lib/dpkg/info/quillnet.list",
                              "/usr/bin/" + name + "\n"));
  ASSERT_TRUE(writeFileAtomic(other / "var/lib/dpkg/info/quillnet.list",
                              (other / "usr/bin" / name).generic_string() + "\n"));
  EXPECT_FALSE(listedByPackageManager(other / "usr/bin" / name));
  EXPECT_FALSE(listedByPackageManager(fs::path("usr/bin") / name)) << "a relative path";
  std::error_code ec;
  fs::remove_all(dir, ec);
}

TEST(VerifyDownloadIntegrity, TheExpectedDigestIsTrimmedAndReadInAnyCase) {
  const fs::path dir = test::makeTempDir("verify");
  ASSERT_FALSE(dir.empty());
  const fs::path file = dir / "f";
  const std::string data = "payload";
  ASSERT_TRUE(writeFileAtomic(file, data));
  test::Ed25519Key key;
  const std::string sha = sha256Hex(data);
  std::string upper = sha;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  EXPECT_TRUE(verifyDownloadIntegrity(file, " " + upper + "\n", key.sign(data), key.publicHex()));
  EXPECT_TRUE(verifyDownloadIntegrity(file, "", " " + key.sign(data) + " ", key.publicHex()));
  auto st = verifyDownloadIntegrity(file, "abc", key.sign(data), key.publicHex());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "контрольная сумма SHA-256 не совпала (получено " +
                                      sha.substr(0, 12) + ", ожидалось abc)");
  st = verifyDownloadIntegrity(dir / "missing", "", key.sign(data), key.publicHex());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrorKind::kNotFound));
  std::error_code ec;
  fs::remove_all(dir, ec);
}

TEST(PreviousInstance, OnlyAPositivePidIsTaken) {
  using Args = std::vector<std::string>;
  EXPECT_EQ(previousInstancePid(Args{"--autostart", "--after-update=4242"}), 4242);
  EXPECT_EQ(previousInstancePid(Args{"--autostart"}), std::nullopt);
  EXPECT_EQ(previousInstancePid(Args{"--after-update="}), std::nullopt);
  EXPECT_EQ(previousInstancePid(Args{"--after-update=0"}), std::nullopt);
  EXPECT_EQ(previousInstancePid(Args{"--after-update=-5"}), std::nullopt);
  EXPECT_EQ(previousInstancePid(Args{"--after-update=12x"}), std::nullopt);
  EXPECT_EQ(previousInstancePid(Args{"x--after-update=12"}), std::nullopt);
}

TEST(PreviousInstance, WaitingEndsWhenTheProcessHasEnded) {
  EXPECT_FALSE(waitProcessEnded(currentProcessId(), 20ms));
  ProcessOptions o;
  o.argv = {QUILLNET_TOOL};  // prints its usage and ends
  auto p = Process::start(o);
  ASSERT_TRUE(p) << p.error().message();
  const int pid = (*p)->pid();
  EXPECT_TRUE(waitProcessEnded(pid, 30s));
  EXPECT_TRUE((*p)->waitFor(10s).has_value());
}

}  // namespace
}  // namespace quillnet
