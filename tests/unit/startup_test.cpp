#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/data_dir.h"
#include "app/desktop_app.h"
#include "app/instance.h"
#include "fixtures/test_http_server.h"
#include "util/files.h"
#include "util/strings.h"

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
  EXPECT_FALSE(applyCommandLine(app->state(), app->settings, {"--autostart"}));
  (void)app->state().update([](AppData& d) { d.saved.Token = "tok"; });
  EXPECT_TRUE(applyCommandLine(app->state(), app->settings, {"--autostart"}));
  EXPECT_FALSE(applyCommandLine(app->state(), app->settings,
                                {"--AUTOSTART", "-autostart", "--autostart=1"}));
}

TEST_F(AppFixture, DeepLinksSaveTheirTokenAndMarkAutoConnect) {
  EXPECT_TRUE(
      applyCommandLine(app->state(), app->settings,
                       {"quillnet://c?token=first", "ignored", "quillnet://c?token=second%2F"}));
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
    EXPECT_TRUE(applyCommandLine(app->state(), app->settings, {c.arg})) << c.arg;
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
  EXPECT_FALSE(applyCommandLine(app->state(), app->settings, args));
  EXPECT_EQ(app->state().get().saved.Token, "");
  EXPECT_FALSE(fs::exists(dir / "state.json"));
}

TEST(PageAddress, OnlyTheFormsTheProgramWritesAreFollowed) {
  struct Case {
    std::string text;
    bool valid;
    std::string base, key;
  };
  const Case cases[] = {
      {"http://127.0.0.1:4242/?k=0123abcd", true, "http://127.0.0.1:4242", "0123abcd"},
      {"  http://127.0.0.1:4242/?k=ff\n", true, "http://127.0.0.1:4242", "ff"},
      {"http://127.0.0.1:4242", true, "http://127.0.0.1:4242", ""},
      {"http://localhost:4242/?k=ff", false, "", ""},
      {"http://127.0.0.1.evil.example:80/?k=ff", false, "", ""},
      {"http://127.0.0.1:/?k=ff", false, "", ""},
      {"http://127.0.0.1:4242/", false, "", ""},
      {"http://127.0.0.1:4242/?k=", false, "", ""},
      {"http://127.0.0.1:4242/?k=FF", false, "", ""},
      {"http://127.0.0.1:4242/?k=ff&x=1", false, "", ""},
      {"http://127.0.0.1:4242/elsewhere", false, "", ""},
      {"http://127.0.0.1:4242@evil.example/", false, "", ""},
      {"garbage", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    auto a = parsePageAddress(c.text);
    ASSERT_EQ(a.has_value(), c.valid) << c.text;
    if (!a) continue;
    EXPECT_EQ(a->full, std::string(trimSpace(c.text))) << c.text;
    EXPECT_EQ(a->base, c.base) << c.text;
    EXPECT_EQ(a->key, c.key) << c.text;
  }
}

namespace {
// A running instance as the hand-over sees it: "/api/state" answers 200 only to its key,
// after `busyReplies` answers of 503 (an instance still starting, or slow to answer).
struct RunningInstance {
  test::TestHttpServer http;
  std::string key = "00112233445566778899aabbccddeeff";
  std::atomic<int> busyReplies{0};
  std::atomic<int> asked{0};
  RunningInstance() {
    http.server().Get("/api/state", [this](const httplib::Request& req, httplib::Response& res) {
      ++asked;
      if (req.get_header_value(std::string(kAccessKeyHeader)) != key) {
        res.status = 403;
      } else if (busyReplies > 0) {
        --busyReplies;
        res.status = 503;
      } else {
        res.status = 200;
      }
    });
    EXPECT_TRUE(http.start());
  }
  std::string address(const std::string& k) const { return http.url("/?k=" + k); }
};
}  // namespace

TEST_F(AppFixture, HandOverOpensTheWindowOfAnInstanceThatAnswersItsKey) {
  RunningInstance instance;
  std::vector<std::string> opened;
  auto open = [&](const std::string& url) { opened.push_back(url); };
  // One look only: what does not answer now is not waited for here.
  const HandOverOptions once{std::chrono::milliseconds(0), kInstanceProbeTimeout,
                             std::chrono::milliseconds(10)};
  struct Case {
    std::optional<std::string> marker;  // none: no file
    bool handedOver;
  };
  const Case cases[] = {
      {std::nullopt, false},
      {"http://localhost:" + std::to_string(instance.http.port()) + "/?k=" + instance.key, false},
      {"http://127.0.0.1:1/?k=" + instance.key, false},  // refuses at once: a dead instance
      {instance.address("0123456789abcdef0123456789abcdef"), false},  // someone else's key
      {instance.address(instance.key), true},
  };
  for (const auto& c : cases) {
    opened.clear();
    if (c.marker) {
      saveUIURL(dir.string(), *c.marker);
    } else {
      fs::remove(dir / "ui_url.txt");
    }
    EXPECT_EQ(handOverToRunningInstance(dir.string(), open, once), c.handedOver)
        << c.marker.value_or("(none)");
    EXPECT_EQ(opened,
              c.handedOver ? std::vector<std::string>{*c.marker} : std::vector<std::string>{})
        << c.marker.value_or("(none)");
  }
  // The hand-over writes nothing: the marker stays as it was, and nothing else appears.
  EXPECT_EQ(readUIURL(dir.string()), instance.address(instance.key));
  EXPECT_FALSE(fs::exists(dir / "state.json"));
  EXPECT_FALSE(fs::exists(dir / "device_hwid.txt"));
}

TEST_F(AppFixture, HandOverWaitsForAnInstanceThatIsNotAnsweringYet) {
  RunningInstance instance;
  instance.busyReplies = 3;
  saveUIURL(dir.string(), instance.address(instance.key));
  std::vector<std::string> opened;
  const HandOverOptions patient{std::chrono::seconds(30), kInstanceProbeTimeout,
                                std::chrono::milliseconds(10)};
  EXPECT_TRUE(handOverToRunningInstance(
      dir.string(), [&](const std::string& url) { opened.push_back(url); }, patient));
  EXPECT_EQ(opened, std::vector<std::string>{instance.address(instance.key)});
  EXPECT_EQ(instance.asked, 4);
}

TEST_F(AppFixture, MarkerIsRemovedOnlyWhileItHoldsOurOwnAddress) {
  const std::string ours = "http://127.0.0.1:4000/?k=aa";
  saveUIURL(dir.string(), "http://127.0.0.1:5000/?k=bb");  // a successor's
  clearUIURL(dir.string(), ours);
  EXPECT_EQ(readUIURL(dir.string()), "http://127.0.0.1:5000/?k=bb");
  saveUIURL(dir.string(), ours);
  clearUIURL(dir.string(), ours);
  EXPECT_FALSE(fs::exists(dir / "ui_url.txt"));
  clearUIURL(dir.string(), ours);  // already gone: nothing to do
  EXPECT_FALSE(fs::exists(dir / "ui_url.txt"));
}
