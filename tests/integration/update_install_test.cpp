// Installing a new version: verification of the download, the swap beside the executable
// and its rollback, against a local stand-in for the service and a stand-in executable.
#include "app/update_install.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/ed25519_key.h"
#include "fixtures/fake_service.h"
#include "fixtures/file_modes.h"
#include "fixtures/temp_dir.h"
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
  const std::string oldBytes = "the running program";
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

  // The service offers `served` for download, announcing `sha` and `sig`.
  void offer(const std::string& served, const std::string& sha, const std::string& sig) {
    json entry = {{"version", "2.5.0"}, {"available", true}, {"sha256", sha}, {"sig", sig}};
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

TEST_F(UpdateInstallTest, AProgramThatCannotStartIsReported) {
  offerSigned(newBytes);
  UpdateInstall u = install();
  u.startProgram = [](const std::vector<std::string>&) { return Status(fail("cannot start")); };
  auto st = installDesktopUpdate(u);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "cannot start");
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
