// The desktop pieces driven against stand-in commands: PATH holds only the stand-ins a
// case chooses, and each stand-in records its name, pid and arguments in a log file.
// The stand-ins run nothing themselves, so no system folder is on PATH and a browser
// installed on this machine can never be picked up by mistake.

#ifdef _WIN32
#include <windows.h>
// After windows.h.
#include <tlhelp32.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <csignal>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/file_modes.h"
#include "fixtures/scoped_env.h"
#include "fixtures/standin_commands.h"
#include "fixtures/temp_dir.h"
#include "platform/desktop.h"
#include "platform/web_url.h"
#include "platform/windows_desktop.h"
#ifndef _WIN32
#include "platform/linux/linux_desktop.h"
#endif

namespace quillnet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Only a failing case waits this long. Under Wine a program that ends at once has been seen
// to take over 10 s to go on a loaded machine early in a fresh prefix (rundll32, whether the
// stand-in or Wine's own), so the limit leaves room for that.
constexpr auto kDeadline = 60s;
// The page's address as the program hands it out: the server's base and the access key.
const std::string kBase = "http://127.0.0.1:43210";
const std::string kKey = "00112233445566778899aabbccddeeff";
const std::string kAddress = kBase + "/?k=" + kKey;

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

#ifdef _WIN32

// Child processes of this test that have not ended yet: the system lists a process only
// while it runs, whether or not a handle to it is still open.
int liveChildren() {
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  const DWORD self = ::GetCurrentProcessId();
  int count = 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
       more = ::Process32NextW(snapshot, &entry)) {
    if (entry.th32ParentProcessID == self && entry.th32ProcessID != self) ++count;
  }
  ::CloseHandle(snapshot);
  return count;
}

bool processGone(int pid) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return true;
  const bool ended = ::WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
  ::CloseHandle(h);
  return ended;
}

void killPid(int pid) {
  HANDLE h = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return;
  ::TerminateProcess(h, 1);
  ::CloseHandle(h);
}

#else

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

void killPid(int pid) {
  ::kill(pid, SIGKILL);
}

#endif  // _WIN32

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
    dir_ = test::makeTempDir("quillnet-desktop");
    ASSERT_FALSE(dir_.empty());
    bin_ = dir_ / "bin";
    log_ = dir_ / "launches.log";
    // A name that must be percent-encoded in a file URL.
    data_ = dir_ / "data dir #1%";
    fs::create_directory(bin_);
    path_.emplace("PATH", bin_.string());
    logVar_.emplace("QUILLNET_STANDIN_LOG", log_.string());
  }

  void TearDown() override {
    path_.reset();
    logVar_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void install(const std::vector<std::string>& names) { test::installStandins(bin_, names); }

  // An executable on PATH that cannot be started: on Linux its interpreter does not
  // exist, on Windows it is no program at all.
  void installBroken(const std::string& name) {
#ifdef _WIN32
    const fs::path p = bin_ / (name + ".exe");
    std::ofstream(p) << "not a program\n";
#else
    const fs::path p = bin_ / name;
    std::ofstream(p) << "#!/nonexistent/interpreter\n";
    fs::permissions(p, fs::perms::owner_all);
#endif
  }

  std::vector<Launch> launches() const {
    std::vector<Launch> out;
    for (auto& call : test::readStandinLog(log_)) {
      out.push_back({std::move(call.program), call.pid, std::move(call.args)});
    }
    return out;
  }

  // Everything started so far has finished and recorded itself.
  std::vector<Launch> settledLaunches() const {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (liveChildren() != 0 && std::chrono::steady_clock::now() < end) {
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

  void clearLog() const {
    std::ofstream(log_, std::ios::trunc);
  }

  fs::path dir_, bin_, log_, data_;
  std::optional<test::ScopedEnv> path_, logVar_;
};

enum class Kind { kWindows, kLinux };

// Whether this build has the desktop: WindowsDesktop only starts commands and is built
// everywhere; LinuxDesktop is built for Linux only.
bool built(Kind kind) {
#ifdef _WIN32
  return kind == Kind::kWindows;
#else
  (void)kind;
  return true;
#endif
}

std::vector<Kind> builtKinds() {
  std::vector<Kind> kinds;
  for (Kind kind : {Kind::kWindows, Kind::kLinux}) {
    if (built(kind)) kinds.push_back(kind);
  }
  return kinds;
}

// `dataDir`: the program's data folder, where the Linux desktop writes its launch page.
std::unique_ptr<Desktop> makeOf(Kind kind, const fs::path& dataDir) {
  if (kind == Kind::kWindows) return std::make_unique<WindowsDesktop>();
#ifdef _WIN32
  (void)dataDir;
  return nullptr;
#else
  return std::make_unique<LinuxDesktop>(dataDir);
#endif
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

// Stands for the file URL of the launch page in the case table.
const std::string kLaunchUrl = "<launch page>";

TEST_P(BrowserWindowTest, StartsTheFirstAvailableBrowser) {
  const auto& c = GetParam();
  if (!built(c.kind)) GTEST_SKIP() << "LinuxDesktop is built for Linux only";
  install(c.present);
  for (const auto& b : c.broken) installBroken(b);

  makeOf(c.kind, data_)->openBrowserWindow(kAddress);

  // Linux cases name the launch page's file URL with kLaunchUrl: the data folder is this
  // test's own.
  const fs::path page = data_ / "open.html";
  const std::string pageUrl = fileUrl(page);
  std::vector<Launch> expected = c.expected;
  for (auto& launch : expected) {
    for (auto& arg : launch.args) {
      if (const size_t at = arg.find(kLaunchUrl); at != std::string::npos) {
        arg.replace(at, kLaunchUrl.size(), pageUrl);
      }
    }
  }
  const auto got = settledLaunches();
  EXPECT_EQ(got, expected);

  if (c.kind != Kind::kLinux) return;
  // Every account can read a command line on Linux: the key never goes on one.
  for (const auto& launch : got) {
    for (const auto& arg : launch.args) EXPECT_EQ(arg.find(kKey), std::string::npos) << arg;
  }
  if (got.empty()) return;
  EXPECT_NE(pageUrl.find("/data%20dir%20%231%25/open.html"), std::string::npos) << pageUrl;
  EXPECT_EQ(test::modeOf(page), test::kOwnerOnlyFile);
  std::ifstream in(page, std::ios::binary);
  const std::string html{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_NE(html.find("<meta http-equiv=\"refresh\" content=\"0; url=" + kAddress + "\">"),
            std::string::npos)
      << html;
  EXPECT_EQ(html.find("<script"), std::string::npos) << html;
}

const std::string kApp = "--app=" + kAddress;
const std::string kLinuxApp = "--app=" + kLaunchUrl;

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
                                 {{"chromium", 0, {kLinuxApp}}}},
                      WindowCase{"LinuxGoogleChromeSecond",
                                 Kind::kLinux,
                                 {"google-chrome", "microsoft-edge", "xdg-open"},
                                 {},
                                 {{"google-chrome", 0, {kLinuxApp}}}},
                      WindowCase{"LinuxEdgeThird",
                                 Kind::kLinux,
                                 {"microsoft-edge", "xdg-open"},
                                 {},
                                 {{"microsoft-edge", 0, {kLinuxApp}}}},
                      WindowCase{"LinuxNextWhenChromiumWillNotStart",
                                 Kind::kLinux,
                                 {"google-chrome", "xdg-open"},
                                 {"chromium"},
                                 {{"google-chrome", 0, {kLinuxApp}}}},
                      WindowCase{"LinuxXdgOpenWithoutBrowsers",
                                 Kind::kLinux,
                                 {"xdg-open", "msedge", "chrome"},
                                 {},
                                 {{"xdg-open", 0, {kLaunchUrl}}}},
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
  // "Open" and a double click open the whole address, so the browser gets the key's cookie;
  // the probe asks the server's base with the key in its header (without it: 403, and the
  // icon would take the program for gone).
  EXPECT_EQ(occurrences(script, "'" + kAddress + "'"), 2u) << script;
  EXPECT_EQ(occurrences(script, kKey), 3u) << script;
  EXPECT_NE(
      script.find("-Headers @{ 'X-Quillnet-Key' = '" + kKey + "' } -Uri '" + kBase + "/api/state'"),
      std::string::npos)
      << script;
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
  if (!processGone(l.pid)) killPid(l.pid);  // leave nothing behind for other tests
  stop();                                   // a second call finds nothing left to end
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
    if (!built(c.kind)) continue;  // LinuxDesktop is built for Linux only
    SCOPED_TRACE(nameOf(c.kind));
    fs::remove_all(bin_);
    fs::create_directory(bin_);
    install(c.present);

    const auto stop = makeOf(c.kind, data_)->startTrayHelper(kAddress);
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
  const std::string address = "http://127.0.0.1:1/it's/?k=o'k";
  const std::string script = buildTrayScript(address, 3000ms);
  EXPECT_EQ(occurrences(script, "'http://127.0.0.1:1/it''s/?k=o''k'"), 2u) << script;
  EXPECT_EQ(occurrences(script, "'http://127.0.0.1:1/it''s/api/state'"), 1u) << script;
  EXPECT_EQ(occurrences(script, "'o''k'"), 1u) << script;
  EXPECT_EQ(occurrences(script, "it's"), 0u);
  EXPECT_EQ(occurrences(script, "o'k"), 0u);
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
  for (Kind kind : builtKinds()) {  // LinuxDesktop is built for Linux only
    SCOPED_TRACE(nameOf(kind));
    clearLog();
    EXPECT_EQ(makeOf(kind, data_)->openUrl(c.url), c.accepted);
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
           {"http://a:b:443/", false},  // a host outside brackets holds no ':'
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

#ifndef _WIN32
TEST(FileUrlTest, PercentEncodesAllButPlainCharactersOfThePath) {
  struct Case {
    std::string path, url;
  };
  for (const auto& c : std::vector<Case>{
           {"/a/b.html", "file:///a/b.html"},
           {"/Az09-._~/x", "file:///Az09-._~/x"},
           {"/x y/#?%/&;'\"", "file:///x%20y/%23%3F%25/%26%3B%27%22"},
           {"/caf\xC3\xA9", "file:///caf%C3%A9"},
           {"/line\nbreak", "file:///line%0Abreak"},
       }) {
    EXPECT_EQ(fileUrl(c.path), c.url) << c.path;
  }
  // A relative path is taken from the current folder.
  const std::string relative = fileUrl("rel/x.html");
  EXPECT_EQ(relative.rfind("file:///", 0), 0u) << relative;
  EXPECT_EQ(relative.substr(relative.size() - 11), "/rel/x.html") << relative;
}

TEST_F(DesktopTest, LinuxWindowOpensNothingWithoutItsLaunchPage) {
  install({"chromium", "xdg-open"});
  std::ofstream(data_) << "a file where the data folder belongs\n";

  LinuxDesktop(data_).openBrowserWindow(kAddress);

  // The keyed address itself would show the key to every account of the machine.
  EXPECT_TRUE(settledLaunches().empty());
}
#endif

TEST_F(DesktopTest, OpenUrlReportsAMissingOpener) {
  install({"msedge", "chromium"});
  for (Kind kind : builtKinds()) {  // LinuxDesktop is built for Linux only
    SCOPED_TRACE(nameOf(kind));
    EXPECT_FALSE(makeOf(kind, data_)->openUrl("https://ok.example/"));
  }
  EXPECT_TRUE(settledLaunches().empty());
}

#ifdef _WIN32
TEST(DesktopFactoryTest, BuildsTheWindowsDesktopOnWindows) {
  const auto desktop = makeDesktop("data");
  ASSERT_NE(desktop, nullptr);
  EXPECT_NE(dynamic_cast<WindowsDesktop*>(desktop.get()), nullptr);
}
#else
TEST(DesktopFactoryTest, BuildsTheLinuxDesktopOnLinux) {
  const auto desktop = makeDesktop("data");
  ASSERT_NE(desktop, nullptr);
  EXPECT_NE(dynamic_cast<LinuxDesktop*>(desktop.get()), nullptr);
}
#endif

}  // namespace
}  // namespace quillnet
