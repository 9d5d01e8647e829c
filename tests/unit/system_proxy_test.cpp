#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <system_error>

#include "fixtures/scoped_env.h"
#include "fixtures/standin_commands.h"
#include "fixtures/temp_dir.h"
#include "platform/gnome_proxy.h"
#include "platform/registry_proxy.h"
#include "util/files.h"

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
    env.push_back(std::make_unique<ScopedEnv>("QUILLNET_STANDIN_REG_FAIL", std::nullopt));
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
  EXPECT_EQ(st.error().message(), "exit status 1");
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
