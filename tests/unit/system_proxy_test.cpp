#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "fixtures/scoped_env.h"
#include "fixtures/standin_commands.h"
#include "fixtures/temp_dir.h"
#include "platform/gnome_proxy.h"
#include "platform/registry_proxy.h"
#include "util/files.h"
#include "util/process.h"

using namespace quillnet;
using namespace quillnet::test;
namespace fs = std::filesystem;

namespace {

// The proxies drive "reg" and "gsettings" by name: PATH holds only their stand-ins, which
// keep the values in files of the test's folder.
struct SystemProxyTest : ::testing::Test {
  fs::path root;
  std::vector<std::unique_ptr<ScopedEnv>> env;

  void SetUp() override {
    root = makeTempDir("quillnet-sysproxy");
    ASSERT_FALSE(root.empty());
    fs::create_directories(root / "bin");
    installStandins(root / "bin", {"reg", "gsettings"});
    for (const auto& [name, value] : {std::pair{"PATH", root / "bin"},
                                      {"QUILLNET_STANDIN_LOG", root / "log"},
                                      {"QUILLNET_STANDIN_REG", root / "reg"},
                                      {"QUILLNET_STANDIN_GSETTINGS", root / "gs"}}) {
      env.push_back(std::make_unique<ScopedEnv>(name, value.string()));
    }
    for (const char* failing : {"QUILLNET_STANDIN_REG_FAIL", "QUILLNET_STANDIN_GSETTINGS_FAIL"}) {
      env.push_back(std::make_unique<ScopedEnv>(failing, std::nullopt));
    }
  }
  void TearDown() override {
    env.clear();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::string regValue(const char* name) {
    return readFile(root / "reg" / name).value_or("<unset>");
  }
};

}  // namespace

TEST_F(SystemProxyTest, RegistryCommandsInOrder) {
  RegistryProxy proxy;
  ASSERT_TRUE(proxy.enable(20808));
  auto calls = readStandinLog(root / "log");
  ASSERT_EQ(calls.size(), 3u);
  const std::string key = kInternetSettingsKey;
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"add", key, "/v", "ProxyEnable", "/t",
                                                     "REG_DWORD", "/d", "1", "/f"}));
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"add", key, "/v", "ProxyServer", "/t",
                                                     "REG_SZ", "/d", "127.0.0.1:20808", "/f"}));
  EXPECT_EQ(calls[2].args,
            (std::vector<std::string>{
                "add", key, "/v", "ProxyOverride", "/t", "REG_SZ", "/d",
                "localhost;127.*;10.*;172.16.*;192.168.*;*.ru;*.local;<local>", "/f"}));
  EXPECT_EQ(proxy.activeServer(), "127.0.0.1:20808");

  ASSERT_TRUE(proxy.disable());
  EXPECT_EQ(regValue("ProxyEnable"), "REG_DWORD 0");
  EXPECT_EQ(regValue("ProxyServer"), "REG_SZ 127.0.0.1:20808");  // left in place
  EXPECT_FALSE(proxy.activeServer().has_value());
}

TEST_F(SystemProxyTest, RegistryFailures) {
  RegistryProxy proxy;
  // Disabling a proxy that was never enabled still writes ProxyEnable 0.
  ASSERT_TRUE(proxy.disable());
  EXPECT_EQ(regValue("ProxyEnable"), "REG_DWORD 0");

  setEnv("QUILLNET_STANDIN_REG_FAIL", "ProxyEnable");
  auto st = proxy.enable(20808);
  ASSERT_FALSE(st.has_value());
  // What reg said travels with the status.
  EXPECT_EQ(st.error().message(), "exit status 1: ERROR: Access is denied.");
  EXPECT_EQ(regValue("ProxyServer"), "<unset>");
  EXPECT_EQ(regValue("ProxyOverride"), "<unset>");

  // A failing override is ignored.
  setEnv("QUILLNET_STANDIN_REG_FAIL", "ProxyOverride");
  EXPECT_TRUE(proxy.enable(1080));
  EXPECT_EQ(regValue("ProxyServer"), "REG_SZ 127.0.0.1:1080");
}

TEST_F(SystemProxyTest, LeftoverProxyIsClearedOnlyWhenItIsOurs) {
  RegistryProxy proxy;
  struct Case {
    const char* name;
    bool enabled;
    int port;
    bool cleared;
  };
  const Case cases[] = {
      {"ours, left on", true, 20808, true},
      {"user's own proxy", true, 3128, false},
      {"ours but off", false, 20808, false},
  };
  for (const auto& c : cases) {
    fs::remove_all(root / "reg");
    ASSERT_TRUE(proxy.enable(c.port));
    if (!c.enabled) {
      ASSERT_TRUE(proxy.disable());
    }
    EXPECT_EQ(clearLeftoverProxy(proxy, 20808), c.cleared) << c.name;
    EXPECT_EQ(regValue("ProxyEnable"), c.enabled && !c.cleared ? "REG_DWORD 1" : "REG_DWORD 0")
        << c.name;
  }
  fs::remove_all(root / "reg");
  EXPECT_FALSE(clearLeftoverProxy(proxy, 20808)) << "nothing set at all";
}

TEST_F(SystemProxyTest, GnomeSettings) {
  GnomeProxy proxy;
  EXPECT_FALSE(proxy.activeServer().has_value());
  ASSERT_TRUE(proxy.enable(20808));
  EXPECT_EQ(readFile(root / "gs" / "org.gnome.system.proxy@mode").value_or(""), "'manual'");
  EXPECT_EQ(readFile(root / "gs" / "org.gnome.system.proxy.https@port").value_or(""), "20808");
  EXPECT_NE(
      readFile(root / "gs" / "org.gnome.system.proxy@ignore-hosts").value_or("").find("'*.ru'"),
      std::string::npos);
  EXPECT_EQ(proxy.activeServer(), "127.0.0.1:20808");
  EXPECT_TRUE(clearLeftoverProxy(proxy, 20808));
  EXPECT_EQ(readFile(root / "gs" / "org.gnome.system.proxy@mode").value_or(""), "'none'");
  // The mode is switched on last, so a failure part-way never leaves a half-set proxy on.
  auto calls = readStandinLog(root / "log");
  size_t lastSet = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (!calls[i].args.empty() && calls[i].args[0] == "set") lastSet = i;
  }
  EXPECT_EQ(calls[lastSet].args,
            (std::vector<std::string>{"set", "org.gnome.system.proxy", "mode", "'none'"}));
}

TEST_F(SystemProxyTest, GnomeFailuresSayWhy) {
  GnomeProxy proxy;
  struct Case {
    const char* failingKey;
    bool enabling;
  };
  for (const Case& c : {Case{"host", true}, Case{"mode", true}, Case{"mode", false}}) {
    SCOPED_TRACE(std::string(c.failingKey) + (c.enabling ? " on enable" : " on disable"));
    setEnv("QUILLNET_STANDIN_GSETTINGS_FAIL", c.failingKey);
    const Status st = c.enabling ? proxy.enable(20808) : proxy.disable();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "exit status 1: The key is not writable");
  }
}

TEST(CommandStatus, FailureCarriesTheTrimmedBoundedErrorOutput) {
  const std::string longReason(400, 'x');
  // "é" is two bytes; with one byte in front, the cut falls inside the 150th of them.
  const std::string accents = "a" + [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "\xc3\xa9";
    return s;
  }();
  struct Case {
    const char* name;
    int exitCode;
    std::string errTail;
    std::optional<std::string> message;  // nullopt: success
  };
  const Case cases[] = {
      {"success, even with output", 0, "warning\n", std::nullopt},
      {"nothing said", 3, "", "exit status 3"},
      {"only white space", 3, " \r\n\t", "exit status 3"},
      {"trimmed", 1, "\n  No such schema \u201cx\u201d\r\n",
       "exit status 1: No such schema \u201cx\u201d"},
      {"bounded", 1, longReason, "exit status 1: " + longReason.substr(0, kCommandErrorBytes)},
      {"cut between characters", 1, accents, "exit status 1: " + accents.substr(0, 299)},
  };
  for (const Case& c : cases) {
    CommandResult r;
    r.exitCode = c.exitCode;
    r.errTail = c.errTail;
    const Status st = commandStatus(r);
    if (!c.message) {
      EXPECT_TRUE(st.has_value()) << c.name;
      continue;
    }
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().message(), *c.message) << c.name;
  }
  // A command that could not run keeps its own error.
  const Status notRun = commandStatus(Result<CommandResult>(fail("gsettings: not found")));
  ASSERT_FALSE(notRun.has_value());
  EXPECT_EQ(notRun.error().message(), "gsettings: not found");
}
