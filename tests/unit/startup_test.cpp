#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "app/command_line.h"
#include "app/data_dir.h"
#include "app/desktop_app.h"
#include "app/instance.h"
#include "util/files.h"

using namespace quillnet;
namespace fs = std::filesystem;

TEST(DataDir, Resolution) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  };
#ifdef _WIN32
  // Paths joined with "\\"; absolute means with a drive ("\\x" alone is not).
  const Case cases[] = {
      {{{"LOCALAPPDATA", R"(C:\l)"}, {"XDG_DATA_HOME", R"(C:\x)"}, {"HOME", R"(C:\h)"}},
       R"(C:\l\Quillnet)"},
      {{{"LOCALAPPDATA", ""}, {"XDG_DATA_HOME", R"(C:\x)"}, {"HOME", R"(C:\h)"}},
       R"(C:\x\quillnet)"},
      {{{"XDG_DATA_HOME", "relative"}, {"HOME", R"(C:\h)"}}, R"(C:\h\.local\share\quillnet)"},
      {{{"XDG_DATA_HOME", R"(\x)"}, {"HOME", R"(C:\h)"}}, R"(C:\h\.local\share\quillnet)"},
      {{{"HOME", R"(C:\h)"}}, R"(C:\h\.local\share\quillnet)"},
      {{{"USERPROFILE", R"(C:\Users\me)"}}, R"(C:\Users\me\.local\share\quillnet)"},
      {{{"HOME", R"(C:\h)"}, {"USERPROFILE", R"(C:\Users\me)"}}, R"(C:\h\.local\share\quillnet)"},
      {{}, "."},
  };
#else
  const Case cases[] = {
      {{{"LOCALAPPDATA", "/l"}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/l/Quillnet"},
      {{{"LOCALAPPDATA", ""}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/x/quillnet"},
      {{{"XDG_DATA_HOME", "relative"}, {"HOME", "/h"}}, "/h/.local/share/quillnet"},
      {{{"HOME", "/h"}}, "/h/.local/share/quillnet"},
      {{{"USERPROFILE", "/u"}}, "/u/.local/share/quillnet"},
      {{{"HOME", "/h"}, {"USERPROFILE", "/u"}}, "/h/.local/share/quillnet"},
      {{}, "."},
  };
#endif
  for (const auto& c : cases) {
    auto lookup = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(appDataDir(lookup), c.want);
  }
}

namespace {
struct AppFixture : ::testing::Test {
  fs::path dir;
  std::unique_ptr<desktopApp> app;
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("quillnet-start-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    Settings s = defaultSettings();
    s.endpoints[0] = "https://api.test.example";
    app = std::make_unique<desktopApp>(dir.string(), "hwid-12345", std::string(32, 'c'), s);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string savedFile() { return readFile(dir / "state.json").value_or(""); }
};
}  // namespace

TEST_F(AppFixture, AutostartNeedsASavedToken) {
  EXPECT_FALSE(applyCommandLine(*app, {"--autostart"}));
  (void)app->state().update([](AppData& d) { d.saved.Token = "tok"; });
  EXPECT_TRUE(applyCommandLine(*app, {"--autostart"}));
  EXPECT_FALSE(applyCommandLine(*app, {"--AUTOSTART", "-autostart", "--autostart=1"}));
}

TEST_F(AppFixture, DeepLinksSaveTheirTokenAndMarkAutoConnect) {
  EXPECT_TRUE(applyCommandLine(
      *app, {"quillnet://c?token=first", "ignored", "quillnet://c?token=second%2F"}));
  EXPECT_EQ(app->state().get().saved.Token, "second");
  EXPECT_NE(savedFile().find("\"token\": \"second\""), std::string::npos);
}

TEST_F(AppFixture, DeepLinksWithSurroundingWhiteSpaceAreRecognised) {
  struct Case {
    std::string arg;
    std::string token;
  };
  const Case cases[] = {
      {"quillnet://a?token=T\t", "T"},
      {"quillnet://a?token=T2\r\n", "T2"},
      {"  quillnet://a?token=T3", "T3"},
      {"\xc2\xa0quillnet://a?token=%20T4%20\n", "T4"},  // no-break space; blanks in the value
  };
  for (const auto& c : cases) {
    (void)app->state().update([](AppData& d) { d.saved.Token.clear(); });
    EXPECT_TRUE(applyCommandLine(*app, {c.arg})) << c.arg;
    EXPECT_EQ(app->state().get().saved.Token, c.token) << c.arg;
    EXPECT_NE(savedFile().find("\"token\": \"" + c.token + "\""), std::string::npos) << c.arg;
  }
}

TEST_F(AppFixture, ArgumentsThatAreNotUsableDeepLinksChangeNothing) {
  const std::vector<std::string> args = {
      "quillnet:/",                 // shorter than the scheme
      "QUILLNET://c?token=abc",     // capitals
      "quillnet://c?token=",        // blank token
      "quillnet://c?token=%20%09",  // white space only
      "quillnet://c?other=abc",     // no token parameter
      "quillnet://c?token=/",       // nothing left after the slashes
      " quillnet://c?token=\t\n",   // white space around a blank token
      "x quillnet://c?token=abc",   // not at the start
  };
  EXPECT_FALSE(applyCommandLine(*app, args));
  EXPECT_EQ(app->state().get().saved.Token, "");
  EXPECT_FALSE(fs::exists(dir / "state.json"));
}

TEST_F(AppFixture, InstanceCheckOnlyProbesLoopbackMarkers) {
  int opened = 0;
  auto open = [&](const std::string&) { ++opened; };
  EXPECT_FALSE(checkExistingInstance(dir.string(), open));  // no marker
  saveUIURL(dir.string(), "http://localhost:1");
  EXPECT_FALSE(checkExistingInstance(dir.string(), open));
  // Port 1 on loopback refuses at once: a dead instance.
  saveUIURL(dir.string(), "  http://127.0.0.1:1\n");
  EXPECT_EQ(readUIURL(dir.string()), "http://127.0.0.1:1");
  EXPECT_FALSE(checkExistingInstance(dir.string(), open));
  EXPECT_EQ(opened, 0);
  clearUIURL(dir.string());
  EXPECT_FALSE(fs::exists(dir / "ui_url.txt"));
}
