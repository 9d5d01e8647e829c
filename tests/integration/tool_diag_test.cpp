// "quillnet-tool diag": the page's diagnostics from the command line, against the fake
// service as every service base and as the 204 address.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "fixtures/fake_service.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"
#include "util/files.h"
#include "util/process.h"

using namespace quillnet;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Each test starts from a fresh temporary root with both data-folder variables pointed inside it.
// It also writes a settings file that lists the fake service first, then four local addresses on
// ports 2 to 5, with the fake service also serving as the probe.
struct ToolDiagTest : ::testing::Test {
  fs::path root;
  std::optional<test::ScopedEnv> localAppData, xdgDataHome, settingsFile;
  test::FakeService svc;

  void SetUp() override {
    root = test::makeTempDir("quillnet-tool-diag");
    ASSERT_FALSE(root.empty());
    localAppData.emplace("LOCALAPPDATA", (root / "local").string());
    xdgDataHome.emplace("XDG_DATA_HOME", (root / "xdg").string());
    // The probe URL is the fake service's /generate_204 path, registered below to answer 204 with
    // an empty body.
    nlohmann::json s = {{"endpoints",
                         {svc.base(), "http://127.0.0.1:2", "http://127.0.0.1:3",
                          "http://127.0.0.1:4", "https://127.0.0.1:5"}},
                        {"probe_url", svc.base() + "/generate_204"}};
    ASSERT_TRUE(writeFileAtomic(root / "settings.json", s.dump()));
    settingsFile.emplace("QUILLNET_SETTINGS", (root / "settings.json").string());
    svc.on("/api/app/version", test::FakeReply{200, "{}"});
    svc.on("/generate_204", test::FakeReply{204, ""});
  }
  void TearDown() override {
    if (!root.empty()) fs::remove_all(root);
  }

  // The program path is put first. If the run itself fails, the test is marked failed and an exit
  // code of -1 with empty output comes back, so later checks fail instead of crashing.
  CommandResult tool(std::vector<std::string> args) {
    args.insert(args.begin(), QUILLNET_TOOL);
    auto r = runCommand(args, 60s);
    EXPECT_TRUE(r.has_value());
    return r ? *r : CommandResult{-1, "", ""};
  }
};

}  // namespace

TEST_F(ToolDiagTest, PrintsTheReport) {
  auto r = tool({"diag"});
  ASSERT_EQ(r.exitCode, 0) << r.errTail;
  auto report = nlohmann::json::parse(r.out);
  ASSERT_EQ(report["steps"].size(), 5u) << r.out;
  EXPECT_EQ(report["steps"][1]["detail"], svc.base());
  EXPECT_EQ(report["steps"][3]["detail"], "VPN отключён (режим ожидания)");
  EXPECT_EQ(report["summary"], "5/5 проверок пройдено") << r.out;
  // The probe is fetched exactly once per run.
  EXPECT_EQ(svc.hits("/generate_204"), 1u);
}

TEST_F(ToolDiagTest, RefusesABadPort) {
  // Zero, a non-number and a value above 65535 are each refused with exit status 1 and a message
  // on standard error.
  for (const char* bad : {"0", "x1", "70000"}) {
    auto r = tool({"diag", bad});
    EXPECT_EQ(r.exitCode, 1) << bad;
    EXPECT_NE(r.errTail.find("invalid proxy port"), std::string::npos) << r.errTail;
  }
  EXPECT_EQ(tool({"diag", "1", "2"}).exitCode, 1);
  EXPECT_TRUE(svc.seen().empty());
}
