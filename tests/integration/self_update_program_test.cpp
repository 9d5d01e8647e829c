// The self-update of the built program, end to end: the running release downloads a later
// build of itself from the fake service, verifies it against a release key made here,
// swaps it in and hands over, and the later build ends up serving in its place.

#include <gtest/gtest.h>

#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/ed25519_key.h"
#include "fixtures/eventually.h"
#include "fixtures/program_client.h"
#include "fixtures/program_harness.h"
#include "fixtures/versions.h"
#include "util/build_info.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/process.h"

namespace quillnet {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

using test::eventually;
using test::stateAt;

struct SelfUpdateProgramTest : test::ProgramHarness {
  void SetUp() override {
    setUpHarness("quillnet-selfupdate");
    if (HasFatalFailure()) return;
    fs::copy_file(QUILLNET_BINARY, exe);
  }

  // The version reply offering `file` as the next release, signed with `key`.
  static json offering(const std::string& file, const test::Ed25519Key& key) {
    return {{std::string(kOsName),
             {{"version", QUILLNET_NEXT_VERSION},
              {"available", true},
              {"sha256", sha256Hex(file)},
              {"sig", key.sign(file)}}}};
  }
};

TEST_F(SelfUpdateProgramTest, TheRunningReleaseInstallsTheNextAndTheNextTakesOver) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The instrumented program is about 100 MB, and the instrumented fake service hands it
  // over at well under 1 MB/s: minutes per run. The plain builds run this test.
  GTEST_SKIP() << "too slow with a sanitizer build of the program as the download";
#endif
  // The later build, padded past the smallest size a mirror download may have.
  std::string next = readFile(QUILLNET_NEXT_BINARY, size_t{512} << 20).value_or("");
  ASSERT_FALSE(next.empty());
  if (next.size() <= 1048576) next.resize(1048576 + 4096, '\0');
  ASSERT_TRUE(writeFileAtomic(serviceDir / "next.bin", next));
  test::Ed25519Key key;
  ASSERT_TRUE(key.valid());

  const std::string platform(kOsName);
  startService({{"/api/app/version", {{"status", 200}, {"body", offering(next, key).dump()}}},
                // A connect whose profile request takes a while: it keeps the running
                // release busy in its shutdown until after the next one has started.
                {"/api/app/config/slow", {{"status", 500}, {"delay_ms", 4000}}},
                {"/download/" + platform,
                 {{"status", 200},
                  {"body_file", "next.bin"},
                  {"content_type", "application/octet-stream"}}}});

  launch(key);

  const json first = waitServing(60s);
  ASSERT_TRUE(first.is_object()) << "the running release never served";
  EXPECT_EQ(first["version"], test::currentVersion());
  const std::string firstUrl = first["__url"];

  std::jthread slowConnect([&] {
    auto slow = test::programClient(firstUrl);
    slow->set_read_timeout(30, 0);
    (void)slow->Post("/api/connect", httplib::Headers{{"X-CSRF-Token", first["csrf"]}},
                     R"({"token":"slow"})", "application/json");
  });
  ASSERT_TRUE(eventually(
      [&] { return readFile(serviceDir / "log").value_or("").find("/slow") != std::string::npos; },
      30s));

  const auto t0 = std::chrono::steady_clock::now();
  askToInstall(first);

  const auto exitCode = app->waitFor(120s);
  slowConnect.join();
  ASSERT_TRUE(exitCode.has_value()) << "the running release did not quit";
  EXPECT_EQ(*exitCode, 0);

  const json second = waitServing(120s);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(second.is_object()) << "the next release never served";
  EXPECT_EQ(second["version"], QUILLNET_NEXT_VERSION);
  EXPECT_NE(second["__url"], firstUrl);
  EXPECT_EQ(readFile(exe, size_t{512} << 20).value_or(""), next);
  EXPECT_FALSE(fs::exists(exe.string() + ".old")) << "the next start removes the old copy";
  EXPECT_FALSE(fs::exists(exe.string() + ".new"));
  std::cout << "install to the next release serving: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
}

// A signed file that is no program: the swap is undone when it cannot be started, and the
// program keeps its own path, so a later install replaces the program and not the copy
// the swap had made of it.
TEST_F(SelfUpdateProgramTest, AFileThatCannotStartIsUndoneAndTheNextInstallReplacesTheProgram) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "too slow with a sanitizer build of the program as the download";
#endif
  std::string next = readFile(QUILLNET_NEXT_BINARY, size_t{512} << 20).value_or("");
  ASSERT_FALSE(next.empty());
  if (next.size() <= 1048576) next.resize(1048576 + 4096, '\0');
  std::string broken = "this is no program\n";
  broken.resize(1048576 + 4096, 'x');
  ASSERT_TRUE(writeFileAtomic(serviceDir / "next.bin", next));
  ASSERT_TRUE(writeFileAtomic(serviceDir / "broken.bin", broken));
  const std::string release = readFile(exe, size_t{512} << 20).value_or("");
  ASSERT_FALSE(release.empty());
  test::Ed25519Key key;
  ASSERT_TRUE(key.valid());
  const std::string platform(kOsName);
  auto serve = [&](const std::string& file, const std::string& bytes) {
    return json{
        {"/api/app/version", {{"status", 200}, {"body", offering(bytes, key).dump()}}},
        {"/download/" + platform,
         {{"status", 200}, {"body_file", file}, {"content_type", "application/octet-stream"}}}};
  };
  startService(serve("broken.bin", broken));
  launch(key);
  const json first = waitServing(60s);
  ASSERT_TRUE(first.is_object()) << "the running release never served";

  askToInstall(first);
  json snap;
  ASSERT_TRUE(eventually(
      [&] {
        snap = stateAt(first["__url"]);
        return snap.is_object() &&
               snap.value("update_msg", "").rfind("Не удалось обновить: ", 0) == 0;
      },
      120s))
      << snap.dump();
  EXPECT_TRUE(app->running());
  EXPECT_EQ(readFile(exe, size_t{512} << 20).value_or(""), release) << "the old program is back";
  EXPECT_FALSE(fs::exists(exe.string() + ".old"));
  EXPECT_FALSE(fs::exists(exe.string() + ".new"));

  // The fake service reads its replies again for every request.
  ASSERT_TRUE(writeFileAtomic(serviceDir / "replies.json", serve("next.bin", next).dump()));
  askToInstall(first);
  const auto exitCode = app->waitFor(120s);
  ASSERT_TRUE(exitCode.has_value()) << "the running release did not quit";
  const json second = waitServing(120s);
  ASSERT_TRUE(second.is_object()) << "the next release never served";
  EXPECT_EQ(second["version"], QUILLNET_NEXT_VERSION);
  EXPECT_EQ(readFile(exe, size_t{512} << 20).value_or(""), next);
  EXPECT_FALSE(fs::exists(exe.string() + ".old.old")) << "no copy of a copy";
  EXPECT_FALSE(fs::exists(exe.string() + ".old"));
}

}  // namespace
}  // namespace quillnet
