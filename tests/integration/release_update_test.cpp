// The release step, end to end: scripts/release.sh builds this version and the next one
// with a release key made here, the Debian package of this version is unpacked into a
// scratch root, and the program from it updates itself to the next release as the fake
// service offers it (the version reply and the executable exactly as the release wrote
// them), verifying the signature against the key the release put into the build.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fixtures/eventually.h"
#include "fixtures/program_harness.h"
#include "fixtures/temp_dir.h"
#include "fixtures/versions.h"
#include "util/build_info.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/process.h"
#include "util/strings.h"

#include <unistd.h>

namespace quillnet {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using test::eventually;
using test::stateAt;

const std::string kScript = std::string(QUILLNET_TESTS_DIR) + "/../scripts/release.sh";

// The program's full path when `name` is on `path` (a PATH value), else empty.
std::string findOnPath(const std::string& name, const std::string& path) {
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    const fs::path candidate = fs::path(dir) / name;
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate.string();
    }
  }
  return {};
}

std::string pathNow() {
  const char* p = std::getenv("PATH");
  return p != nullptr ? p : "";
}

// Runs `argv` through env(1) with `vars` set; the command's result.
CommandResult runWith(const std::vector<std::string>& vars, const std::vector<std::string>& argv,
                      std::chrono::milliseconds limit) {
  std::vector<std::string> full = {"/usr/bin/env"};
  full.insert(full.end(), vars.begin(), vars.end());
  full.insert(full.end(), argv.begin(), argv.end());
  auto r = runCommand(full, limit);
  if (!r) return CommandResult{-1, "", r.error().message()};
  return *r;
}

// The last `n` bytes of `text`, for a failure message.
std::string tail(const std::string& text, size_t n = 3000) {
  return text.size() <= n ? text : text.substr(text.size() - n);
}

std::string slurp(const fs::path& file) {
  return readFile(file, size_t{512} << 20).value_or("");
}

// The files a release folder holds, by name.
std::set<std::string> namesIn(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// A key's DER form through openssl ("pkey" arguments given): its last 32 bytes are the raw
// key, private or public, for Ed25519.
std::string rawKey(const std::string& openssl, const fs::path& pem, bool publicHalf) {
  std::vector<std::string> argv = {openssl, "pkey", "-in", pem.string(), "-outform", "DER"};
  if (publicHalf) argv.push_back("-pubout");
  auto r = runCommand(argv, 60s);
  if (!r || r->exitCode != 0 || r->out.size() < 32) return {};
  return r->out.substr(r->out.size() - 32);
}

// The refusals come before any build: a release with a bad version or a key of the wrong
// kind stops with a clear message, builds nothing and never shows the key.
struct ReleaseScriptRefusalTest : ::testing::Test {
  fs::path root;
  std::string openssl;

  void SetUp() override {
    openssl = findOnPath("openssl", pathNow());
    if (openssl.empty()) GTEST_SKIP() << "openssl is not installed: cannot make keys";
    root = test::makeTempDir("quillnet-release-refusal");
    ASSERT_FALSE(root.empty());
    fs::create_directories(root / "build");
  }
  void TearDown() override {
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }

  fs::path makeKey(const std::string& name, const std::vector<std::string>& genArgs) {
    std::vector<std::string> argv = {openssl, "genpkey"};
    argv.insert(argv.end(), genArgs.begin(), genArgs.end());
    argv.insert(argv.end(), {"-out", (root / name).string()});
    auto r = runCommand(argv, 60s);
    EXPECT_TRUE(r && r->exitCode == 0) << name;
    return root / name;
  }
};

TEST_F(ReleaseScriptRefusalTest, BadVersionsAndKeysStopBeforeAnyBuild) {
  const fs::path ed = makeKey("ed.pem", {"-algorithm", "ed25519"});
  const fs::path ec =
      makeKey("ec.pem", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"});
  const fs::path x448 = makeKey("x448.pem", {"-algorithm", "X448"});
  ASSERT_TRUE(writeFileAtomic(root / "garbage.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n"));
  fs::create_directories(root / "taken");
  ASSERT_TRUE(writeFileAtomic(root / "taken" / "left-over.txt", "x"));
  const std::string edText = slurp(ed);
  ASSERT_FALSE(edText.empty());

  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string says;
  };
  const std::string out = (root / "out").string();
  const std::vector<Case> cases = {
      {{}, 2, "usage: scripts/release.sh VERSION KEYFILE"},
      {{"2.5.0"}, 2, "usage:"},
      {{"2.5.0", ed.string(), out, "extra"}, 2, "usage:"},
      {{"2.5", ed.string(), out}, 2, "MAJOR.MINOR.PATCH"},
      {{"v2.5.0", ed.string(), out}, 2, "MAJOR.MINOR.PATCH"},
      {{"2.5.0-beta", ed.string(), out}, 2, "MAJOR.MINOR.PATCH"},
      {{"02.5.0", ed.string(), out}, 2, "MAJOR.MINOR.PATCH"},
      {{"2.5.0.1", ed.string(), out}, 2, "MAJOR.MINOR.PATCH"},
      {{"2.5.0", ec.string(), out}, 1, "is not an unencrypted Ed25519 private key"},
      {{"2.5.0", x448.string(), out}, 1, "is not an unencrypted Ed25519 private key"},
      {{"2.5.0", (root / "garbage.pem").string(), out}, 1, "is not an unencrypted Ed25519"},
      {{"2.5.0", (root / "missing.pem").string(), out}, 1, "cannot read the key file"},
      {{"2.5.0", ed.string(), (root / "taken").string()}, 1, "is not empty"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {"bash", kScript};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = runWith(
        {"RELEASE_PLATFORMS=linux", "RELEASE_BUILD_ROOT=" + (root / "build").string()}, argv, 60s);
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(r.exitCode, c.exitCode) << shown << "\n" << r.errTail;
    EXPECT_NE(r.errTail.find(c.says), std::string::npos) << shown << "\n" << r.errTail;
    EXPECT_EQ((r.out + r.errTail).find("PRIVATE KEY"), std::string::npos) << shown;
    EXPECT_EQ((r.out + r.errTail).find(edText.substr(28, 40)), std::string::npos) << shown;
  }
  EXPECT_TRUE(fs::is_empty(root / "build")) << "a refused release configured a build";
  EXPECT_FALSE(fs::exists(out)) << "a refused release made its output folder";
}

struct ReleaseUpdateTest : test::ProgramHarness {
  std::string toolPath, home, openssl;
  fs::path keys;

  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Two release builds of the plain program: the plain test build runs this test.
    GTEST_SKIP() << "the release builds are the plain build's to run";
#endif
    // The release builds need the machine's tools and compiler cache, which the harness
    // hides from the program it runs.
    toolPath = pathNow();
    home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
    openssl = findOnPath("openssl", toolPath);
    for (const char* tool : {"openssl", "dpkg-deb", "cmake", "cpack", "ninja", "sha256sum"}) {
      if (findOnPath(tool, toolPath).empty()) {
        GTEST_SKIP() << tool << " is not installed: the release cannot be made and installed";
      }
    }
    setUpHarness("quillnet-release");
    if (HasFatalFailure()) return;
    keys = root / "keys";
    fs::create_directories(keys);
  }

  fs::path genKey(const std::string& name) {
    auto r = runCommand(
        {openssl, "genpkey", "-algorithm", "ed25519", "-out", (keys / name).string()}, 60s);
    EXPECT_TRUE(r && r->exitCode == 0);
    return keys / name;
  }

  // Runs the release command for `version` into `out`; how long it took.
  std::chrono::seconds release(const std::string& version, const fs::path& key,
                               const fs::path& out) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = runWith(
        {"PATH=" + toolPath, "HOME=" + home, "RELEASE_PLATFORMS=linux", "RELEASE_JOBS=2",
         "RELEASE_BUILD_ROOT=" QUILLNET_RELEASE_BUILD_ROOT, "RELEASE_BASE_URL=" + serviceBase},
        {"bash", kScript, version, key.string(), out.string()}, 60min);
    EXPECT_EQ(r.exitCode, 0) << "release " << version << ":\n" << tail(r.out) << "\n" << r.errTail;
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0);
  }

  // What a release folder must hold: the executable, its digest and signature (by the
  // key), the version reply, the package, the notes and a checksum list that covers
  // everything else; nothing of the private key.
  void checkRelease(const fs::path& out, const std::string& version, const std::string& publicKey,
                    const std::string& privateSeed, const std::string& keyPem) {
    const std::string exeName = "quillnet-" + version + "-linux";
    const std::set<std::string> names = namesIn(out);
    for (const std::string& n :
         {exeName, exeName + ".sha256", exeName + ".sig", std::string("version.json"),
          std::string("RELEASE-NOTES.txt"), std::string("SHA256SUMS")}) {
      EXPECT_TRUE(names.count(n)) << out << " lacks " << n;
    }
    size_t debs = 0;
    for (const auto& n : names) debs += n.size() > 4 && n.substr(n.size() - 4) == ".deb";
    EXPECT_EQ(debs, 1u) << "one Debian package";

    const std::string program = slurp(out / exeName);
    ASSERT_GT(program.size(), 1048576u) << "the update refuses files under 1 MiB";
    const std::string digest = sha256Hex(program);
    EXPECT_EQ(slurp(out / (exeName + ".sha256")), digest + "  " + exeName + "\n");
    auto sig = base64Decode(trimSpace(slurp(out / (exeName + ".sig"))));
    ASSERT_TRUE(sig);
    EXPECT_TRUE(ed25519Verify(publicKey, program, *sig)) << "signed over the file's bytes";

    const json reply = json::parse(slurp(out / "version.json"), nullptr, false);
    ASSERT_TRUE(reply.is_object()) << slurp(out / "version.json");
    EXPECT_EQ(reply.size(), 1u) << "only the platform built: " << reply.dump();
    const json entry = reply.value("linux", json());
    EXPECT_EQ(entry.value("version", ""), version);
    EXPECT_EQ(entry.value("available", false), true);
    EXPECT_EQ(entry.value("download_url", ""), serviceBase + "/download/linux");
    EXPECT_EQ(entry.value("sha256", ""), digest);
    EXPECT_EQ(entry.value("sig", ""), trimSpace(slurp(out / (exeName + ".sig"))));

    // SHA256SUMS names every other file once, with its digest.
    std::set<std::string> listed;
    std::istringstream sums(slurp(out / "SHA256SUMS"));
    std::string line;
    while (std::getline(sums, line)) {
      ASSERT_GT(line.size(), 66u) << line;
      const std::string name = line.substr(66);
      EXPECT_EQ(line.substr(0, 64), sha256Hex(slurp(out / name))) << name;
      EXPECT_TRUE(listed.insert(name).second) << name << " twice";
    }
    std::set<std::string> others = names;
    others.erase("SHA256SUMS");
    EXPECT_EQ(listed, others);

    const std::string notes = slurp(out / "RELEASE-NOTES.txt");
    EXPECT_NE(notes.find("Quillnet " + version), std::string::npos) << notes;
    EXPECT_NE(notes.find(exeName), std::string::npos) << notes;

    // The key's secret half appears nowhere, neither as PEM nor as raw bytes.
    const std::string pemBody = keyPem.substr(keyPem.find('\n') + 1, 48);
    for (const auto& n : names) {
      const std::string bytes = slurp(out / n);
      EXPECT_EQ(bytes.find(privateSeed), std::string::npos) << n << " holds the private key";
      EXPECT_EQ(bytes.find(pemBody), std::string::npos) << n << " holds the key file";
    }
  }
};

TEST_F(ReleaseUpdateTest, TheInstalledPackageUpdatesItselfToTheNextRelease) {
  const fs::path key = genKey("release.pem");
  const fs::path otherKey = genKey("other.pem");
  const std::string publicKey = rawKey(openssl, key, true);
  const std::string seed = rawKey(openssl, key, false);
  ASSERT_EQ(publicKey.size(), 32u);
  ASSERT_EQ(seed.size(), 32u);
  ASSERT_NE(publicKey, rawKey(openssl, otherKey, true));

  // The service runs first: the releases name its address in their download addresses.
  startService(json::object());
  const std::string current = test::currentVersion();
  const std::string next = test::laterVersion();
  const fs::path relNow = root / "release-now", relNext = root / "release-next";
  const auto tookNow = release(current, key, relNow);
  const auto tookNext = release(next, key, relNext);
  std::cout << "release builds: " << current << " in " << tookNow.count() << " s, " << next
            << " in " << tookNext.count() << " s\n";
  ASSERT_FALSE(HasFailure());
  checkRelease(relNow, current, publicKey, seed, slurp(key));
  checkRelease(relNext, next, publicKey, seed, slurp(key));
  ASSERT_FALSE(HasFailure());

  // This version as the package installs it, without a package database (a program the
  // package manager owns leaves its updates to it).
  fs::path deb;
  for (const auto& e : fs::directory_iterator(relNow)) {
    if (e.path().extension() == ".deb") deb = e.path();
  }
  const fs::path scratch = root / "scratch";
  // dpkg-deb runs tar, found on the machine's PATH.
  const auto unpacked =
      runWith({"PATH=" + toolPath}, {"dpkg-deb", "-x", deb.string(), scratch.string()}, 120s);
  ASSERT_EQ(unpacked.exitCode, 0) << unpacked.errTail;
  exe = scratch / "usr" / "bin" / "quillnet";
  const std::string installed = slurp(exe);
  ASSERT_EQ(installed, slurp(relNow / ("quillnet-" + current + "-linux")))
      << "the package holds the release's executable";

  const fs::path nextExe = relNext / ("quillnet-" + next + "-linux");
  const std::string nextBytes = slurp(nextExe);
  const std::string nextReply = slurp(relNext / "version.json");

  // First the next release's reply with a signature by another key: the build trusts only
  // the key its release was made with (no key comes from the settings file here).
  json forged = json::parse(nextReply);
  auto otherSig = runCommand(
      {openssl, "pkeyutl", "-sign", "-rawin", "-inkey", otherKey.string(), "-in", nextExe.string()},
      60s);
  ASSERT_TRUE(otherSig && otherSig->exitCode == 0 && otherSig->out.size() == 64);
  forged["linux"]["sig"] = base64Encode(otherSig->out);
  auto serving = [&](const std::string& versionReply) {
    return json{{"/api/app/version", {{"status", 200}, {"body", versionReply}}},
                {"/download/linux",
                 {{"status", 200},
                  {"body_file", nextExe.string()},
                  {"content_type", "application/octet-stream"}}}};
  };
  serveReplies(serving(forged.dump()));
  launchTrusting("");

  const json first = waitServing(60s);
  ASSERT_TRUE(first.is_object()) << "the installed release never served";
  EXPECT_EQ(first["version"], current);

  askToInstall(first);
  json snap;
  ASSERT_TRUE(eventually(
      [&] {
        snap = stateAt(first["__url"]);
        return snap.is_object() &&
               snap.value("update_msg", "").rfind("Не удалось обновить: ", 0) == 0;
      },
      120s))
      << snap.value("update_msg", "");
  EXPECT_NE(snap.value("update_msg", "").find("цифровая подпись"), std::string::npos)
      << snap.value("update_msg", "");
  EXPECT_TRUE(app->running());
  EXPECT_EQ(slurp(exe), installed) << "a file signed by another key is not installed";

  // Then the reply exactly as the release wrote it.
  serveReplies(serving(nextReply));
  const auto t0 = std::chrono::steady_clock::now();
  askToInstall(first);
  const auto exitCode = app->waitFor(120s);
  ASSERT_TRUE(exitCode.has_value()) << "the installed release did not quit";
  EXPECT_EQ(*exitCode, 0);

  const json second = waitServing(120s);
  ASSERT_TRUE(second.is_object()) << "the next release never served";
  EXPECT_EQ(second["version"], next);
  EXPECT_EQ(sha256Hex(slurp(exe)), sha256Hex(nextBytes));
  EXPECT_EQ(trimSpace(slurp(nextExe.string() + ".sha256")).substr(0, 64), sha256Hex(slurp(exe)));
  EXPECT_TRUE(eventually([&] { return !fs::exists(exe.string() + ".old"); }, 30s));
  std::cout << "install to the next release serving: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - t0)
                   .count()
            << " ms\n";
}

}  // namespace
}  // namespace quillnet
