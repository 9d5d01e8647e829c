// The support tool as a program: JSON on standard output, errors on standard error with
// exit status 1, settings and data directory resolved like the program's.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/connection_plan.h"
#include "core/server_catalogue.h"
#include "core/singbox_config.h"
#include "core/xray_config.h"
#include "fixtures/fake_service.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"
#include "util/files.h"
#include "util/process.h"

using namespace quillnet;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Each test gets its own temporary root, and the data-folder variables are set per platform so the
// tool's files land in dataDir. No settings file is named until useEndpoints writes one.
struct ToolTest : ::testing::Test {
  fs::path root;
  fs::path dataDir;  // where the tool keeps its files, as the environment below names it
  std::optional<test::ScopedEnv> localAppData, xdgDataHome, settingsFile;
  void SetUp() override {
    root = test::makeTempDir("quillnet-tool");
    ASSERT_FALSE(root.empty());
#ifdef _WIN32
    // Windows: the per-user local application data folder.
    localAppData.emplace("LOCALAPPDATA", (root / "local").string());
    dataDir = root / "local" / "Quillnet";
#else
    // Elsewhere LOCALAPPDATA is removed from the environment, since the tool would take it before
    // XDG_DATA_HOME and place its files outside dataDir.
    localAppData.emplace("LOCALAPPDATA", std::nullopt);
    xdgDataHome.emplace("XDG_DATA_HOME", (root / "xdg").string());
    dataDir = root / "xdg" / "quillnet";
#endif
    settingsFile.emplace("QUILLNET_SETTINGS", std::nullopt);
  }
  void TearDown() override {
    if (!root.empty()) fs::remove_all(root);
  }

  // Writes five endpoints with first at the head and points QUILLNET_SETTINGS at the file, so the
  // tool uses them as its configured list.
  void useEndpoints(const std::string& first) {
    nlohmann::json s = {{"endpoints",
                         {first, "http://127.0.0.1:2", "http://127.0.0.1:3", "http://127.0.0.1:4",
                          "https://127.0.0.1:5"}}};
    ASSERT_TRUE(writeFileAtomic(root / "settings.json", s.dump()));
    test::setEnv("QUILLNET_SETTINGS", (root / "settings.json").string());
  }

  // Runs the tool binary with the given arguments under a 20-second limit; a failed launch records
  // a failure and yields exit code -1 with empty output.
  CommandResult tool(std::vector<std::string> args) {
    args.insert(args.begin(), QUILLNET_TOOL);
    auto r = runCommand(args, 20s);
    EXPECT_TRUE(r.has_value());
    return r ? *r : CommandResult{-1, "", ""};
  }
};

}  // namespace

TEST_F(ToolTest, ParseTokenAndEndpoints) {
  useEndpoints("https://api.t.example");
  // A full link splits into scheme and host as the base and the path segment after /sub/ as the
  // token, and the trailing slash is dropped.
  auto r = tool({"parse-token", "https://vpn.example/sub/abc/"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "{\"base\":\"https://vpn.example\",\"token\":\"abc\"}\n");
  // A bare token takes the first configured endpoint as its base.
  r = tool({"parse-token", "abc"});
  EXPECT_EQ(nlohmann::json::parse(r.out)["base"], "https://api.t.example");

  ASSERT_TRUE(writeFileAtomic(dataDir / "backup_endpoints.json", R"(["https://b.example/"])"));
  // The list has seven entries: the given base with its trailing slash trimmed, then the one
  // backup from the data folder, then the five configured endpoints, so 1 + 1 + 5.
  r = tool({"endpoints", "https://own.example/"});
  EXPECT_EQ(r.exitCode, 0);
  auto list = nlohmann::json::parse(r.out);
  ASSERT_EQ(list.size(), 7u);
  EXPECT_EQ(list[0], "https://own.example");
  EXPECT_EQ(list[1], "https://b.example");
  EXPECT_EQ(list[2], "https://api.t.example");
}

TEST_F(ToolTest, ProfileFetchReport) {
  test::FakeService svc;
  svc.on("/api/app/config/abc", {200, R"({"status":"active","singbox_config":{"outbounds":[]}})"});
  useEndpoints(svc.base());
  // --adblock becomes the query adblock=1 on the one request checked below.
  auto r = tool({"profile", "abc", "--adblock"});
  EXPECT_EQ(r.exitCode, 0) << r.errTail;
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["status"], 200);
  EXPECT_EQ(j["error"], "");
  EXPECT_EQ(j["profile"]["status"], "active");
  ASSERT_EQ(svc.seen().size(), 1u);
  EXPECT_EQ(svc.seen()[0].target, "/api/app/config/abc?adblock=1");
  EXPECT_EQ(svc.seen()[0].header("X-HWID").substr(0, 5), "desk-");

  // The file the first fetch may have cached is removed, so the second run's report reflects the
  // 404 reply itself.
  svc.on("/api/app/config/abc", {404, R"({"error":"not_found"})"});
  fs::remove_all(dataDir / "cached_profile.json");
  j = nlohmann::json::parse(tool({"profile", "abc"}).out);
  EXPECT_EQ(j["status"], 404);
  // The status is 404, and the error body still appears under profile.
  EXPECT_EQ(j["profile"]["error"], "not_found");
}

// Each case (no arguments, an unknown command, or a known one without its argument) exits 1 with
// nothing on standard output and a message on standard error.
TEST_F(ToolTest, UsageErrorsExitOne) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{}, {"no-such-command"}, {"parse-token"}, {"profile"}}) {
    auto r = tool(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.out.empty());
    EXPECT_FALSE(r.errTail.empty());
  }
}

TEST_F(ToolTest, ConfigurationsAndServersOfASavedProfile) {
  useEndpoints("https://api.t.example");
  const fs::path golden = fs::path(QUILLNET_TESTS_DIR) / "golden";
  const std::string singbox = readFile(golden / "singbox" / "profile.json").value();
  nlohmann::json profile = {
      {"status", "active"},
      {"singbox_config", nlohmann::json::parse(singbox)},
      {"xray_outbounds",
       {{{"protocol", "vless"}, {"tag", "de-1"}}, {{"protocol", "vless"}, {"tag", "nl-1"}}}},
      {"xray_route", {{"direct_domains", {"ru"}}}}};
  ASSERT_TRUE(writeFileAtomic(root / "profile.json", profile.dump()));
  // The options turn TUN and padding on, add one split domain and pick nl-1; the expectations
  // below rebuild the same options in process.
  ASSERT_TRUE(writeFileAtomic(root / "opts.json",
                              R"({"tun_mode": true, "split_domains": ["a.example"],
                                  "selected_server": "nl-1", "padding": true})"));

  // The tool's output must match, byte for byte, what BuildSingboxConfig gives for the same
  // inputs, with resolvers taken from the default settings.
  SingboxBuildOptions o = singboxOptionsTemplate();
  o.DNSResolvers = defaultSettings().resolvers;
  o.TunMode = true;
  o.SplitDomains = {"a.example"};
  o.SelectedServer = "nl-1";
  auto r =
      tool({"singbox-config", (root / "profile.json").string(), (root / "opts.json").string()});
  EXPECT_EQ(r.exitCode, 0) << r.errTail;
  EXPECT_EQ(r.out, BuildSingboxConfig(profile["singbox_config"], o).value());

  AppConfigResp p = decodeAppConfig(profile.dump());
  auto x = tool({"xray-config", (root / "profile.json").string(), (root / "opts.json").string()});
  EXPECT_EQ(x.exitCode, 0) << x.errTail;
  // The Xray options use proxy port 20808 and metrics port 20810, alongside the selected server,
  // split domain and padding from the options file.
  XrayBuildOptions xo;
  xo.ProxyPort = 20808;
  xo.SelectedServer = "nl-1";
  xo.SplitDomains = {"a.example"};
  xo.MetricsPort = 20810;
  xo.Padding = true;
  xo.ObservatoryURL = defaultSettings().observatoryUrl;
  EXPECT_EQ(x.out,
            BuildXrayConfigWithPadding(p.XrayOutbounds, itemsOf(p.XrayDirectDomains), xo).value());

  // --core xray lists the xray outbounds in profile order, and the fingerprint must equal
  // serverTags of the decoded profile.
  auto s = tool({"servers", (root / "profile.json").string(), "--core", "xray"});
  EXPECT_EQ(s.exitCode, 0) << s.errTail;
  auto j = nlohmann::json::parse(s.out);
  ASSERT_EQ(j["servers"].size(), 2u);
  EXPECT_EQ(j["servers"][0]["tag"], "de-1");
  EXPECT_EQ(j["fingerprint"], serverTags(&p));

  // A profile path that does not exist exits 1.
  EXPECT_EQ(tool({"singbox-config", (root / "missing.json").string()}).exitCode, 1);
}

TEST_F(ToolTest, SavedSettingsArePlannedAsAConnectPlansThem) {
  useEndpoints("https://api.t.example");
  const std::string singbox =
      readFile(fs::path(QUILLNET_TESTS_DIR) / "golden" / "singbox" / "profile.json").value();
  nlohmann::json profile = {
      {"status", "active"},
      {"singbox_config", nlohmann::json::parse(singbox)},
      {"xray_outbounds",
       {{{"protocol", "vless"},
         {"tag", "de-1"},
         {"streamSettings", {{"network", "xhttp"}, {"xhttpSettings", {{"path", "/x"}}}}}}}}};
  const std::string profileFile = (root / "profile.json").string();
  const std::string stateFile = (root / "state.json").string();
  ASSERT_TRUE(writeFileAtomic(profileFile, profile.dump()));
  savedState saved;
  saved.Core = "xray";
  saved.TunMode = true;
  saved.StealthMode = true;
  saved.SplitDomains = {"a.example"};
  ASSERT_TRUE(writeFileAtomic(stateFile, encodeSavedState(saved)));

  // With state saved for Xray, TUN and stealth, the plan starts Xray without TUN and keeps
  // sing-box, also without TUN, for after any failure.
  auto r = tool({"plan", profileFile, stateFile});
  ASSERT_EQ(r.exitCode, 0) << r.errTail;
  EXPECT_EQ(nlohmann::json::parse(r.out), nlohmann::json::parse(R"({"core": "xray",
      "proxy_port": 20808, "attempts": [{"core": "xray", "tun": false, "when": "first"},
      {"core": "singbox", "tun": false, "when": "after_any_failure"}]})"));
  // Without a state file the plan has a single sing-box attempt.
  r = tool({"plan", profileFile});
  ASSERT_EQ(r.exitCode, 0) << r.errTail;
  EXPECT_EQ(nlohmann::json::parse(r.out)["attempts"],
            nlohmann::json::parse(R"([{"core": "singbox", "tun": false, "when": "first"}])"));

  // Each configuration is that of the plan's attempt with its core: Xray padded for
  // stealth, sing-box as Xray's fallback, so without TUN although TUN is saved.
  const AppConfigResp p = decodeAppConfig(profile.dump());
  // The plan is also computed in process with the default settings; attempt 0 is Xray and attempt
  // 1 is sing-box, as the expected report above shows.
  const ConnectionPlan plan = planConnection(saved, p, defaultSettings());
  auto x = tool({"xray-config", profileFile, "--state", stateFile});
  ASSERT_EQ(x.exitCode, 0) << x.errTail;
  EXPECT_EQ(x.out, buildAttemptConfig(plan, plan.attempts[0], p).value());
  EXPECT_NE(x.out.find("xPaddingBytes"), std::string::npos);
  auto sb = tool({"singbox-config", profileFile, "--state", stateFile});
  ASSERT_EQ(sb.exitCode, 0) << sb.errTail;
  EXPECT_EQ(sb.out, buildAttemptConfig(plan, plan.attempts[1], p).value());
  EXPECT_EQ(sb.out.find("tun-in"), std::string::npos);

  // An array, which cannot stand as a saved state.
  ASSERT_TRUE(writeFileAtomic(root / "list.json", "[]"));
  // A --state without its file, an extra positional argument, an array as state and a state file
  // that does not exist each exit 1.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"singbox-config", profileFile, "--state"},
           {"xray-config", profileFile, stateFile, "extra"},
           {"singbox-config", profileFile, "--state", (root / "list.json").string()},
           {"plan", profileFile, (root / "missing.json").string()}}) {
    EXPECT_EQ(tool(args).exitCode, 1) << args[0] << " " << args.size();
  }
}
