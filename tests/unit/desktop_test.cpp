// The desktop pieces driven against stand-in commands: PATH holds only the stand-ins a
// case chooses, and each stand-in records its name, pid and arguments in a log file.
// The stand-ins use absolute paths for what they run themselves, so no system folder is on
// PATH and a browser installed on this machine can never be picked up by mistake.

#ifndef _WIN32

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/desktop.h"
#include "platform/linux/linux_desktop.h"
#include "platform/web_url.h"
#include "platform/windows_desktop.h"

namespace quillnet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kDeadline = 10s;
const std::string kAddress = "http://127.0.0.1:43210";

struct Launch {
  std::string program;
  int pid = 0;
  std::vector<std::string> args;
};

bool operator==(const Launch& a, const Launch& b) {
  return a.program == b.program && a.args == b.args;  // the pid is not compared
}

std::ostream& operator<<(std::ostream& os, const Launch& l) {
  os << l.program;
  for (const auto& a : l.args) os << " [" << a << "]";
  return os;
}

std::optional<std::string> envValue(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

void restoreEnv(const char* name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

// The text of a /proc file, read with plain calls: a process may vanish mid-read, which
// makes a stream throw.
std::string procText(const fs::path& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

// Child processes of this test that have not ended yet. A zombie has ended (and written
// its record), whether or not anyone has reaped it yet.
int liveChildren() {
  int count = 0;
  const std::string self = std::to_string(getpid());
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = procText(entry.path() / "stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string state, ppid;
    fields >> state >> ppid;
    if (ppid == self && state != "Z") ++count;
  }
  return count;
}

bool processGone(int pid) {
  return ::kill(pid, 0) == -1 && errno == ESRCH;
}

// The pid is released once the ended process has been reaped, which may happen in the
// background.
bool processGoneSoon(int pid) {
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  while (!processGone(pid) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  return processGone(pid);
}

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "quillnet-desktop-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    bin_ = dir_ / "bin";
    log_ = dir_ / "launches.log";
    fs::create_directory(bin_);
    savedPath_ = envValue("PATH");
    savedLog_ = envValue("QUILLNET_STANDIN_LOG");
    setenv("PATH", bin_.c_str(), 1);
    setenv("QUILLNET_STANDIN_LOG", log_.c_str(), 1);
  }

  void TearDown() override {
    restoreEnv("PATH", savedPath_);
    restoreEnv("QUILLNET_STANDIN_LOG", savedLog_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void install(const std::vector<std::string>& names) {
    for (const auto& n : names) {
      fs::create_symlink(fs::path(QUILLNET_STANDINS) / n, bin_ / n);
    }
  }

  // An executable on PATH that cannot be started: its interpreter does not exist.
  void installBroken(const std::string& name) {
    const fs::path p = bin_ / name;
    std::ofstream(p) << "#!/nonexistent/interpreter\n";
    fs::permissions(p, fs::perms::owner_all);
  }

  std::vector<Launch> launches() const {
    std::ifstream in(log_, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Only NUL-terminated fields count: a record may still be being written.
    std::vector<std::string> fields;
    for (size_t start = 0, end; (end = text.find('\0', start)) != std::string::npos;
         start = end + 1) {
      fields.push_back(text.substr(start, end - start));
    }
    std::vector<Launch> out;
    for (size_t i = 0; i + 3 <= fields.size();) {
      Launch l;
      l.program = fields[i];
      l.pid = std::stoi(fields[i + 1]);
      const size_t argc = std::stoul(fields[i + 2]);
      i += 3;
      if (i + argc > fields.size()) break;  // a record still being written
      l.args.assign(fields.begin() + static_cast<std::ptrdiff_t>(i),
                    fields.begin() + static_cast<std::ptrdiff_t>(i + argc));
      i += argc;
      out.push_back(std::move(l));
    }
    return out;
  }

  // Everything started so far has finished and recorded itself.
  std::vector<Launch> settledLaunches() const {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (liveChildren() > 0 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(liveChildren(), 0) << "started commands did not finish";
    return launches();
  }

  // For commands that keep running: waits until `n` records are there.
  std::vector<Launch> awaitLaunches(size_t n) const {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    auto got = launches();
    while (got.size() < n && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(5ms);
      got = launches();
    }
    return got;
  }

  void clearLog() const { std::ofstream(log_, std::ios::trunc); }

  fs::path dir_, bin_, log_;
  std::optional<std::string> savedPath_, savedLog_;
};

enum class Kind { kWindows, kLinux };

std::unique_ptr<Desktop> makeOf(Kind kind) {
  if (kind == Kind::kWindows) return std::make_unique<WindowsDesktop>();
  return std::make_unique<LinuxDesktop>();
}

const char* nameOf(Kind kind) {
  return kind == Kind::kWindows ? "windows" : "linux";
}

// --- app window ------------------------------------------------------------------------

struct WindowCase {
  const char* name;
  Kind kind;
  std::vector<std::string> present;
  std::vector<std::string> broken;
  std::vector<Launch> expected;
};

void PrintTo(const WindowCase& c, std::ostream* os) {
  *os << c.name;
}

class BrowserWindowTest : public DesktopTest, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(BrowserWindowTest, StartsTheFirstAvailableBrowser) {
  const auto& c = GetParam();
  install(c.present);
  for (const auto& b : c.broken) installBroken(b);

  makeOf(c.kind)->openBrowserWindow(kAddress);

  EXPECT_EQ(settledLaunches(), c.expected);
}

const std::string kApp = "--app=" + kAddress;

INSTANTIATE_TEST_SUITE_P(
    Desktop, BrowserWindowTest,
    ::testing::Values(WindowCase{"WindowsEdgeFirst",
                                 Kind::kWindows,
                                 {"msedge", "chrome", "rundll32"},
                                 {},
                                 {{"msedge", 0, {kApp}}}},
                      WindowCase{"WindowsChromeWithoutEdge",
                                 Kind::kWindows,
                                 {"chrome", "rundll32"},
                                 {},
                                 {{"chrome", 0, {kApp}}}},
                      WindowCase{"WindowsChromeWhenEdgeWillNotStart",
                                 Kind::kWindows,
                                 {"chrome", "rundll32"},
                                 {"msedge"},
                                 {{"chrome", 0, {kApp}}}},
                      WindowCase{"WindowsProtocolHandlerWithoutBrowsers",
                                 Kind::kWindows,
                                 {"rundll32", "chromium", "xdg-open"},
                                 {},
                                 {{"rundll32", 0, {"url.dll,FileProtocolHandler", kAddress}}}},
                      WindowCase{"WindowsNothingToStart", Kind::kWindows, {}, {}, {}},
                      WindowCase{"LinuxChromiumFirst",
                                 Kind::kLinux,
                                 {"chromium", "google-chrome", "microsoft-edge", "xdg-open"},
                                 {},
                                 {{"chromium", 0, {kApp}}}},
                      WindowCase{"LinuxGoogleChromeSecond",
                                 Kind::kLinux,
                                 {"google-chrome", "microsoft-edge", "xdg-open"},
                                 {},
                                 {{"google-chrome", 0, {kApp}}}},
                      WindowCase{"LinuxEdgeThird",
                                 Kind::kLinux,
                                 {"microsoft-edge", "xdg-open"},
                                 {},
                                 {{"microsoft-edge", 0, {kApp}}}},
                      WindowCase{"LinuxNextWhenChromiumWillNotStart",
                                 Kind::kLinux,
                                 {"google-chrome", "xdg-open"},
                                 {"chromium"},
                                 {{"google-chrome", 0, {kApp}}}},
                      WindowCase{"LinuxXdgOpenWithoutBrowsers",
                                 Kind::kLinux,
                                 {"xdg-open", "msedge", "chrome"},
                                 {},
                                 {{"xdg-open", 0, {kAddress}}}},
                      WindowCase{"LinuxNothingToStart", Kind::kLinux, {}, {}, {}}),
    [](const auto& p) { return std::string(p.param.name); });

// --- tray helper -----------------------------------------------------------------------

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(DesktopTest, WindowsTrayHelperRunsTheScriptHiddenUntilStopped) {
  install({"powershell"});

  const auto stop = WindowsDesktop().startTrayHelper(kAddress);
  ASSERT_TRUE(stop);
  const auto got = awaitLaunches(1);
  ASSERT_EQ(got.size(), 1u);
  const Launch& l = got[0];
  EXPECT_EQ(l.program, "powershell");
  ASSERT_EQ(l.args.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(l.args.begin(), l.args.begin() + 4),
            (std::vector<std::string>{"-NoProfile", "-WindowStyle", "Hidden", "-Command"}));

  const std::string& script = l.args[4];
  EXPECT_EQ(occurrences(script, kAddress), 3u) << script;
  EXPECT_NE(script.find("'" + kAddress + "/api/state'"), std::string::npos) << script;
  EXPECT_NE(script.find("[System.Drawing.SystemIcons]::Shield"), std::string::npos);
  EXPECT_NE(script.find(".Text = 'Quillnet'"), std::string::npos);
  EXPECT_NE(script.find("Interval = 3000\n"), std::string::npos);
  EXPECT_NE(script.find("-TimeoutSec 2"), std::string::npos);
  const size_t open = script.find("'Open Quillnet'");
  const size_t quit = script.find("'Quit'");
  ASSERT_NE(open, std::string::npos);
  ASSERT_NE(quit, std::string::npos);
  EXPECT_LT(open, quit);
  EXPECT_EQ(occurrences(script, "[System.Windows.Forms.Application]::Exit()"), 2u)
      << "Quit and a failed probe both end the message loop";
  const std::string run = "[System.Windows.Forms.Application]::Run()\n";
  ASSERT_GE(script.size(), run.size());
  EXPECT_EQ(script.substr(script.size() - run.size()), run) << "the message loop runs last";

  ASSERT_GT(l.pid, 0);
  EXPECT_FALSE(processGone(l.pid)) << "the helper keeps running until stopped";
  stop();
  EXPECT_TRUE(processGoneSoon(l.pid)) << "stop() ends the helper";
  if (!processGone(l.pid)) ::kill(l.pid, SIGKILL);  // leave nothing behind for other tests
  stop();                                           // a second call finds nothing left to end
  EXPECT_EQ(launches().size(), 1u);
}

TEST_F(DesktopTest, TrayStopIsHarmlessWhereNoHelperRuns) {
  struct Case {
    Kind kind;
    std::vector<std::string> present;
  };
  // Windows without powershell on PATH; Linux never starts one, even where it exists.
  for (const auto& c : {Case{Kind::kWindows, {"msedge", "rundll32"}},
                        Case{Kind::kLinux, {"powershell", "xdg-open"}}}) {
    SCOPED_TRACE(nameOf(c.kind));
    fs::remove_all(bin_);
    fs::create_directory(bin_);
    install(c.present);

    const auto stop = makeOf(c.kind)->startTrayHelper(kAddress);
    ASSERT_TRUE(stop);
    stop();
    stop();
    EXPECT_TRUE(settledLaunches().empty());
  }
}

TEST(TrayScriptTest, ProbeIntervalIsFilledInWithTheDefaultForNonPositive) {
  struct Case {
    std::chrono::milliseconds interval;
    const char* line;
  };
  for (const auto& c :
       {Case{3000ms, "$timer.Interval = 3000\n"}, Case{1500ms, "$timer.Interval = 1500\n"},
        Case{0ms, "$timer.Interval = 3000\n"}, Case{-5ms, "$timer.Interval = 3000\n"}}) {
    SCOPED_TRACE(c.interval.count());
    const std::string script = buildTrayScript(kAddress, c.interval);
    EXPECT_EQ(occurrences(script, "Interval ="), 1u);
    EXPECT_NE(script.find(c.line), std::string::npos) << script;
  }
}

TEST(TrayScriptTest, AddressIsQuotedAtEachPlace) {
  const std::string address = "http://127.0.0.1:1/it's";
  const std::string script = buildTrayScript(address, 3000ms);
  EXPECT_EQ(occurrences(script, "'http://127.0.0.1:1/it''s'"), 2u) << script;
  EXPECT_EQ(occurrences(script, "'http://127.0.0.1:1/it''s/api/state'"), 1u) << script;
  EXPECT_EQ(occurrences(script, "it's"), 0u);
  EXPECT_EQ(occurrences(script, "\""), 0u) << "double quotes would not survive the command line";
}

TEST(PowershellQuoteTest, DoublesEverySingleQuoteCharacter) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{
           {"", "''"},
           {"http://127.0.0.1:80", "'http://127.0.0.1:80'"},
           {"a'b", "'a''b'"},
           {"''", "''''''"},
           {"$(calc)", "'$(calc)'"},
           {"\xE2\x80\x98x\xE2\x80\x99", "'\xE2\x80\x98\xE2\x80\x98x\xE2\x80\x99\xE2\x80\x99'"},
           {"\xE2\x80\x9A\xE2\x80\x9B", "'\xE2\x80\x9A\xE2\x80\x9A\xE2\x80\x9B\xE2\x80\x9B'"},
           {"\xE2\x80\x9C", "'\xE2\x80\x9C'"},  // a double quote mark ends nothing here
           {"x\xE2\x80", "'x\xE2\x80'"},        // a cut sequence passes unchanged
       }) {
    EXPECT_EQ(powershellQuote(c.in), c.out) << c.in;
  }
}

// --- opening web addresses -------------------------------------------------------------

struct UrlCase {
  const char* name;
  std::string url;
  bool accepted;
};

void PrintTo(const UrlCase& c, std::ostream* os) {
  *os << c.name;
}

class OpenUrlTest : public DesktopTest, public ::testing::WithParamInterface<UrlCase> {};

TEST_P(OpenUrlTest, OnlyWebAddressesReachTheOpener) {
  const auto& c = GetParam();
  install({"rundll32", "xdg-open"});
  for (Kind kind : {Kind::kWindows, Kind::kLinux}) {
    SCOPED_TRACE(nameOf(kind));
    clearLog();
    EXPECT_EQ(makeOf(kind)->openUrl(c.url), c.accepted);
    std::vector<Launch> expected;
    if (c.accepted && kind == Kind::kWindows) {
      expected.push_back({"rundll32", 0, {"url.dll,FileProtocolHandler", c.url}});
    } else if (c.accepted) {
      expected.push_back({"xdg-open", 0, {c.url}});
    }
    EXPECT_EQ(settledLaunches(), expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Desktop, OpenUrlTest,
    ::testing::Values(UrlCase{"Http", "http://127.0.0.1:8080/x?y=1#z", true},
                      UrlCase{"Https", "https://t.me/quillnet_example_bot", true},
                      UrlCase{"UpperCaseScheme", "HTTPS://ok.example/", true},
                      UrlCase{"File", "file:///etc/passwd", false},
                      UrlCase{"Javascript", "javascript:alert(1)", false},
                      UrlCase{"Ftp", "ftp://x", false}, UrlCase{"NoHost", "http://", false},
                      UrlCase{"LeadingSpace", " http://x", false},
                      UrlCase{"ProgramName", "calc.exe", false}, UrlCase{"Empty", "", false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(WebUrlTest, AcceptsOnlyAbsoluteWebAddressesWithAHost) {
  struct Case {
    std::string url;
    bool accepted;
  };
  for (const auto& c : std::vector<Case>{
           {"http://x", true},
           {"hTtP://x/", true},
           {"https://user:pw@host:8443/p", true},
           {"https://[::1]:443/", true},
           {"https://ok.example/caf\xC3\xA9", true},
           {"https://:443/", false},
           {"https://user@/", false},
           {"https:///path", false},
           {"https://[::1/", false},
           {"http:x", false},
           {"http:/x", false},
           {"httpx://x", false},
           {"mailto:a@b.example", false},
           {"http://x/a b", false},
           {"http://x\n", false},
           {"http://x/\t", false},
           {std::string("http://x/\0", 10), false},
           {"http://x/\x7f", false},
           {"http://x ", false},
       }) {
    EXPECT_EQ(isWebUrl(c.url), c.accepted) << c.url;
  }
}

TEST_F(DesktopTest, OpenUrlReportsAMissingOpener) {
  install({"msedge", "chromium"});
  for (Kind kind : {Kind::kWindows, Kind::kLinux}) {
    SCOPED_TRACE(nameOf(kind));
    EXPECT_FALSE(makeOf(kind)->openUrl("https://ok.example/"));
  }
  EXPECT_TRUE(settledLaunches().empty());
}

TEST(DesktopFactoryTest, BuildsTheLinuxDesktopOnLinux) {
  const auto desktop = makeDesktop();
  ASSERT_NE(desktop, nullptr);
  EXPECT_NE(dynamic_cast<LinuxDesktop*>(desktop.get()), nullptr);
}

}  // namespace
}  // namespace quillnet

#endif  // _WIN32
