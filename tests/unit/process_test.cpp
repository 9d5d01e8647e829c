#include "util/process.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quillnet {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// --- Windows command lines (portable) -------------------------------------------------

// Splits a command line the way CommandLineToArgvW documents it: the program name runs
// to the next quote when it starts with one (else to the first blank) with no escapes;
// in the arguments 2n backslashes before a quote give n backslashes and toggle quoting,
// 2n+1 give n backslashes and a literal quote, and other backslashes are literal.
std::vector<std::string> parseWindowsCommandLine(std::string_view line) {
  std::vector<std::string> args;
  size_t i = 0;
  std::string program;
  if (i < line.size() && line[i] == '"') {
    for (++i; i < line.size() && line[i] != '"'; ++i) program += line[i];
    if (i < line.size()) ++i;
  } else {
    for (; i < line.size() && line[i] != ' ' && line[i] != '\t'; ++i) program += line[i];
  }
  args.push_back(program);
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size()) {
      const char c = line[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        size_t n = 0;
        for (; i < line.size() && line[i] == '\\'; ++i) ++n;
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(n, '\\');
        }
        continue;
      }
      if (c == '"') {
        quoted = !quoted;
      } else {
        arg += c;
      }
      ++i;
    }
    args.push_back(arg);
  }
  return args;
}

TEST(WindowsCommandLine, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string arg;
    std::string quoted;
  };
  const Case cases[] = {
      {"simple", "simple"},
      {"", R"("")"},
      {"two words", R"("two words")"},
      {"tab\there", "\"tab\there\""},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(")", R"("\"")"},
      // Backslashes only count before a quote.
      {R"(C:\path\to\file)", R"(C:\path\to\file)"},
      {R"(trailing\)", R"(trailing\)"},
      {R"(C:\Program Files\App\)", R"("C:\Program Files\App\\")"},
      {R"(with space\\)", R"("with space\\\\")"},
      {R"(a\\b c)", R"("a\\b c")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {R"(a\\"b)", R"("a\\\\\"b")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quoteWindowsArg(c.arg), c.quoted) << c.arg;
  }
}

TEST(WindowsCommandLine, ParsesBackToTheSameArguments) {
  const std::vector<std::vector<std::string>> argvs = {
      {"app.exe"},
      {"app.exe", ""},
      {R"(C:\Program Files\App\app.exe)", "run", "-c", R"(C:\Users\Me Myself\cfg dir\)"},
      {R"(C:\Tools\core.exe)", R"(say "hi")", R"(a\\"b)", R"(plain\)", "\t", "", R"(x\\)"},
      {R"(C:\Tools\core.exe)", R"(\\server\share\dir with space\)", R"(\")", "  "},
  };
  for (const auto& argv : argvs) {
    const std::string line = buildWindowsCommandLine(argv);
    EXPECT_EQ(parseWindowsCommandLine(line), argv) << line;
  }
}

TEST(WindowsCommandLine, ProgramNameIsQuotedWithoutEscapes) {
  EXPECT_EQ(buildWindowsCommandLine({R"(C:\Program Files\App\app.exe)", "x"}),
            R"("C:\Program Files\App\app.exe" x)");
  EXPECT_EQ(buildWindowsCommandLine({R"(C:\Tools\app.exe)"}), R"(C:\Tools\app.exe)");
}

// --- Helpers --------------------------------------------------------------------------

constexpr auto kPatience = 10s;   // a bound for things that happen at once when all is well
constexpr int kKilled = 128 + 9;  // what kill() leaves as the exit code, on both systems

class TempDir {
 public:
  TempDir() {
    std::random_device random;
    const fs::path dir =
        fs::temp_directory_path() /
        ("quillnet-process-" + std::to_string(random()) + "-" + std::to_string(random()));
    fs::create_directories(dir);
    path_ = dir.string();
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string file(const std::string& name) const { return (fs::path(path_) / name).string(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The pid a child wrote to `path` (renamed into place), or -1 when none appears in time.
int readPid(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    const std::string text = readFile(path);
    if (!text.empty() && std::isdigit(static_cast<unsigned char>(text[0]))) return std::stoi(text);
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(5ms);
  }
}

std::unique_ptr<Process> startOrNull(ProcessOptions options) {
  auto started = Process::start(std::move(options));
  EXPECT_TRUE(started) << started.error().message();
  return started ? std::move(*started) : nullptr;
}

#ifdef _WIN32

std::string selfPath() {
  std::wstring path(32768, L'\0');
  path.resize(::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return fs::path(path).string();
}

std::vector<std::string> ownArgs() {
  return std::vector<std::string>(__argv, __argv + __argc);
}

bool isAlive(int pid) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return false;
  const bool alive = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  ::CloseHandle(h);
  return alive;
}

bool becomesDead(int pid) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return true;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(kPatience).count();
  const bool dead = ::WaitForSingleObject(h, static_cast<DWORD>(ms)) == WAIT_OBJECT_0;
  ::CloseHandle(h);
  return dead;
}

void killPid(int pid) {
  HANDLE h = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return;
  ::TerminateProcess(h, kKilled);
  ::CloseHandle(h);
}

[[noreturn]] void sleepForever() {
  for (;;) ::Sleep(INFINITE);
}

int ownPid() {
  return static_cast<int>(::GetCurrentProcessId());
}

void binaryStdout() {
  _setmode(_fileno(stdout), _O_BINARY);
}

// Starts "sleep" with our standard handles (pipes to the test) and ends at once, so that a
// grandchild is left holding those pipes.
[[noreturn]] void leaveHolder(const std::string& flag) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  std::wstring commandLine =
      L"\"" + fs::path(selfPath()).wstring() + L"\" " + fs::path(flag).wstring() + L" sleep";
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &info)) {
    std::exit(4);
  }
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  std::printf("left\n");
  std::fflush(stdout);
  std::exit(0);
}

#else

std::string selfPath() {
  return fs::read_symlink("/proc/self/exe").string();
}

std::vector<std::string> ownArgs() {
  std::ifstream in("/proc/self/cmdline");
  std::vector<std::string> args;
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
  return args;
}

// 'Z' zombie, 'S' sleeping and so on; '\0' when there is no such process.
char processState(int pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '\0';
}

bool isDead(int pid) {
  const char state = processState(pid);
  return state == '\0' || state == 'Z' || state == 'X';
}

bool isAlive(int pid) {
  return !isDead(pid);
}

bool becomesDead(int pid) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!isDead(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

bool becomesGone(int pid) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (processState(pid) != '\0') {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

void killPid(int pid) {
  ::kill(pid, SIGKILL);
}

[[noreturn]] void sleepForever() {
  for (;;) ::pause();
}

int ownPid() {
  return static_cast<int>(::getpid());
}

void binaryStdout() {}

#endif  // _WIN32

// --- This test program as a child -----------------------------------------------------
// Re-run with "--process-test-helper MODE ...", the program becomes a child for the tests:
//   sleep                       waits until killed;
//   echo-args ARG...            writes each ARG as it arrived, one per line;
//   sleep-with-pid PIDFILE      writes its own pid (renamed into place), waits until killed;
//   spawn-sleeper 0|1 PIDFILE   starts "sleep-with-pid PIDFILE" (bound to its own life with
//                               1) and waits until killed: the pid appears once the sleeper
//                               runs;
// and on Linux:
//   fill-stdio FDS REPORT       closes the standard descriptors listed in FDS ("02"), calls
//                               ensureStandardStreams and writes where 0, 1 and 2 lead;
//   closed-stdio PROGRAM REPORT closes 0, 1 and 2, then starts children both ways and writes
//                               where their standard descriptors lead, and whether
//                               PROGRAM, which cannot run, failed to start.

const char kHelperFlag[] = "--process-test-helper";

ProcessOptions helper(std::vector<std::string> args) {
  ProcessOptions options;
  options.argv = {selfPath(), kHelperFlag};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.captureStdout = true;
  options.captureStderr = true;
  return options;
}

#ifndef _WIN32

// Where a descriptor leads: "/dev/null", "pipe" (any pipe), "closed" and so on.
std::string describeTarget(const std::string& target) {
  return target.rfind("pipe:", 0) == 0 ? "pipe" : target;
}

std::string describeFd(int fd) {
  std::error_code ec;
  const fs::path target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  return ec ? "closed" : describeTarget(target.string());
}

[[noreturn]] void fillStdio(const std::string& fds, const std::string& report) {
  for (char fd : fds) ::close(fd - '0');
  ensureStandardStreams();
  std::string text;
  for (int fd = 0; fd < 3; ++fd) text += describeFd(fd) + (fd < 2 ? " " : "\n");
  std::ofstream(report) << text;
  std::exit(0);
}

[[noreturn]] void startWithClosedStdio(const std::string& cannotRun, const std::string& report) {
  for (int fd = 0; fd < 3; ++fd) ::close(fd);
  // Nothing else opens a descriptor until the report is written, so the ones a start
  // opens are the ones that take the freed numbers.
  std::string text;
  for (bool bound : {false, true}) {
    const std::string name = bound ? "dies with parent" : "ordinary";
    ProcessOptions options;
    options.argv = {"sh", "-c",
                    "for fd in 0 1 2; do readlink /proc/$$/fd/$fd || echo closed; done"};
    options.captureStdout = true;
    options.killWithParent = bound;
    auto child = Process::start(options);
    text += name + ":";
    if (child) {
      (*child)->wait();
      std::istringstream lines((*child)->stdoutText());
      for (std::string line; std::getline(lines, line);) text += " " + describeTarget(line);
    } else {
      text += " not started";
    }
    text += "\n";
    options.argv = {cannotRun};
    auto refused = Process::start(options);
    if (refused) (*refused)->wait();
    text += name + ", cannot run: " + (refused ? "started" : "refused") + "\n";
  }
  std::ofstream(report) << text;
  std::exit(0);
}

#endif  // _WIN32

void runHelper(const std::vector<std::string>& args) {
  const std::string& mode = args[2];
  if (mode == "sleep") sleepForever();
  if (mode == "sleep-with-pid" && args.size() == 4) {
    const std::string& pidFile = args[3];
    { std::ofstream(pidFile + ".tmp") << ownPid(); }
    fs::rename(pidFile + ".tmp", pidFile);
    sleepForever();
  }
#ifdef _WIN32
  if (mode == "leave-holder") leaveHolder(args[1]);
#else
  if (mode == "fill-stdio" && args.size() == 5) fillStdio(args[3], args[4]);
  if (mode == "closed-stdio" && args.size() == 5) startWithClosedStdio(args[3], args[4]);
#endif
  if (mode == "echo-args") {
    binaryStdout();
    for (size_t i = 3; i < args.size(); ++i) std::printf("%s\n", args[i].c_str());
    std::fflush(stdout);
    std::exit(0);
  }
  if (mode == "spawn-sleeper" && args.size() == 5) {
    // The sleeper writes its pid itself: killed while Wine still starts it, a process can
    // leave its console host running, which holds the test's output open for good.
    ProcessOptions options = helper({"sleep-with-pid", args[4]});
    options.captureStdout = false;
    options.captureStderr = false;
    options.killWithParent = args[3] == "1";
    auto started = Process::start(std::move(options));
    if (!started) std::exit(3);
    sleepForever();
  }
  std::exit(2);
}

// gtest_main owns main(); the helper mode is chosen before it runs.
[[maybe_unused]] const bool kHelperChecked = [] {
  const std::vector<std::string> args = ownArgs();
  if (args.size() >= 3 && args[1] == kHelperFlag) runHelper(args);
  return true;
}();

// --- On both systems ------------------------------------------------------------------

TEST(Process, ArgumentsArriveUnchanged) {
  const std::vector<std::string> args = {
      "plain",        "two words",      "",  R"(say "hi")", R"(C:\dir with space\)", R"(a\\"b)",
      R"(trailing\)", "$HOME;`x`|&<>*", "\t"};
  std::vector<std::string> argv = {"echo-args"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto p = startOrNull(helper(argv));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->wait(), 0);
  std::string expected;
  for (const std::string& arg : args) expected += arg + "\n";
  EXPECT_EQ(p->stdoutText(), expected);
}

TEST(Process, KillEndsAChildThatWouldRunForever) {
  for (bool bound : {false, true}) {
    ProcessOptions options = helper({"sleep"});
    options.killWithParent = bound;
    auto p = startOrNull(std::move(options));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->waitFor(20ms), std::nullopt);
    EXPECT_TRUE(p->running());
    p->kill();
    EXPECT_EQ(p->wait(), kKilled);
    EXPECT_FALSE(p->running());
    EXPECT_EQ(p->waitFor(0ms), kKilled);  // reported again, not consumed
  }
}

TEST(Process, MissingProgramIsNotFound) {
  ProcessOptions options;
  options.argv = {"quillnet-no-such-program-4f2a"};
  auto started = Process::start(std::move(options));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind(), ErrorKind::kNotFound);

  auto ran = runCommand({"quillnet-no-such-program-4f2a"}, 1s);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().kind(), ErrorKind::kNotFound);
}

class DeathBinding : public testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Process, DeathBinding, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& param) {
                           return param.param ? std::string("Bound") : std::string("Free");
                         });

TEST_P(DeathBinding, ChildDiesWithItsParentOnlyWhenBound) {
  const bool bound = GetParam();
  TempDir dir;
  const std::string pidFile = dir.file("sleeper");
  auto parent = startOrNull(helper({"spawn-sleeper", bound ? "1" : "0", pidFile}));
  ASSERT_NE(parent, nullptr);
  const int sleeper = readPid(pidFile);
  if (sleeper <= 0) {
    parent->kill();  // on Windows its job holds a sleeper that never wrote its pid, too
    parent->wait();
    FAIL() << "the sleeper wrote no pid";
  }
  // The parent alone: on Windows, parent->kill() would end its job, which holds the
  // sleeper too (jobs nest).
  killPid(parent->pid());
  EXPECT_EQ(parent->wait(), kKilled);
  if (bound) {
    const bool dead = becomesDead(sleeper);
    EXPECT_TRUE(dead);
    if (!dead) killPid(sleeper);  // a sleeper left running would outlast the test run
  } else {
    // Linux sends the parent-death signal before the parent's end is reported; Windows
    // closes the job with the parent's last handle.
    EXPECT_TRUE(isAlive(sleeper));
    killPid(sleeper);
  }
}

#ifdef _WIN32

// --- Windows --------------------------------------------------------------------------

TEST(WindowsProcess, ReportsExitCodesAndOutput) {
  struct Case {
    std::vector<std::string> argv;
    int code;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{"cmd", "/c", "exit 3"}, 3, "", ""},
      {{"cmd", "/c", "echo hello"}, 0, "hello\r\n", ""},
      {{"cmd", "/c", "echo oops>&2"}, 0, "", "oops\r\n"},
  };
  for (const Case& c : cases) {
    auto result = runCommand(c.argv, 30s);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->exitCode, c.code) << c.argv.back();
    EXPECT_EQ(result->out, c.out) << c.argv.back();
    EXPECT_EQ(result->errTail, c.err) << c.argv.back();
  }
}

TEST(WindowsProcess, RunCommandKillsWhatOverrunsItsTime) {
  auto result = runCommand(helper({"sleep"}).argv, 100ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::kTimeout);
}

TEST(WindowsProcess, GrandchildHoldingThePipesDoesNotDelayTheExit) {
  auto p = startOrNull(helper({"leave-holder"}));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->wait(), 0);
  EXPECT_EQ(p->stdoutText(), "left\r\n");
  // The grandchild is in the child's job: kill() still reaches it.
  p->kill();
}

TEST(WindowsProcess, RunsInTheGivenDirectory) {
  TempDir dir;
  ProcessOptions options;
  options.argv = {"cmd", "/c", "cd"};
  options.captureStdout = true;
  options.workDir = dir.path();
  auto p = startOrNull(std::move(options));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->wait(), 0);
  EXPECT_TRUE(fs::equivalent(p->stdoutText().substr(0, p->stdoutText().find('\r')), dir.path()))
      << p->stdoutText();
}

#else

// --- Linux ----------------------------------------------------------------------------

void writeFile(const std::string& path, const std::string& text, fs::perms perms) {
  std::ofstream(path) << text;
  fs::permissions(path, perms);
}
bool waitForFile(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

ProcessOptions shell(const std::string& script, bool killWithParent = false) {
  ProcessOptions options;
  options.argv = {"sh", "-c", script};
  options.captureStdout = true;
  options.captureStderr = true;
  options.killWithParent = killWithParent;
  return options;
}

// Sets an environment variable for the length of a test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// An ordinary child comes from posix_spawn, one bound to our life from fork+exec on the
// spawner thread: each behaviour below must hold for both.

class ProcessStart : public testing::TestWithParam<bool> {
 protected:
  ProcessOptions shellScript(const std::string& script) { return shell(script, GetParam()); }
  ProcessOptions program(std::vector<std::string> argv) {
    ProcessOptions options;
    options.argv = std::move(argv);
    options.captureStdout = true;
    options.captureStderr = true;
    options.killWithParent = GetParam();
    return options;
  }
};

INSTANTIATE_TEST_SUITE_P(Spawn, ProcessStart, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& param) {
                           return param.param ? std::string("DiesWithParent")
                                              : std::string("Ordinary");
                         });

TEST_P(ProcessStart, ReportsExitCodesAndSignals) {
  struct Case {
    std::string script;
    int code;
  };
  const Case cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"exit 255", 255},
      {"kill -TERM $$", 128 + SIGTERM},
      {"kill -KILL $$", 128 + SIGKILL},
  };
  for (const Case& c : cases) {
    auto p = startOrNull(shellScript(c.script));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->wait(), c.code) << c.script;
    EXPECT_FALSE(p->running());
  }
}

TEST_P(ProcessStart, CapturesStandardOutputWhole) {
  struct Case {
    std::vector<std::string> argv;
    std::string out;
  };
  const Case cases[] = {
      {{"sh", "-c", R"(printf 'one\ntwo\n')"}, "one\ntwo\n"},
      {{"sh", "-c", R"(printf 'a\000b')"}, std::string("a\0b", 3)},
      // Far more than a pipe holds: the reader must keep up while the child writes.
      {{"head", "-c", "1048576", "/dev/zero"}, std::string(1048576, '\0')},
  };
  for (const Case& c : cases) {
    auto p = startOrNull(program(c.argv));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->wait(), 0);
    EXPECT_TRUE(p->stdoutText() == c.out)
        << c.argv.back() << " gave " << p->stdoutText().size() << " bytes";
  }
}

TEST_P(ProcessStart, KeepsOnlyTheTailOfStandardError) {
  // 1024 numbered lines of 10 bytes each.
  std::string written;
  for (int i = 0; i < 1024; ++i) {
    char line[16];
    std::snprintf(line, sizeof line, "%09d\n", i);
    written += line;
  }
  const std::string script =
      R"(i=0; while [ $i -lt 1024 ]; do printf '%09d\n' $i >&2; i=$((i+1)); done)";
  struct Case {
    size_t tailBytes;
    size_t kept;
  };
  const Case cases[] = {{1000, 1000}, {4096, 4096}, {10, 220}, {20000, written.size()}};
  for (const Case& c : cases) {
    ProcessOptions options = shellScript(script);
    options.stderrTailBytes = c.tailBytes;
    auto p = startOrNull(std::move(options));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->wait(), 0);
    EXPECT_EQ(p->stderrTail(), written.substr(written.size() - c.kept)) << c.tailBytes;
  }
}

TEST_P(ProcessStart, GivesUncapturedStreamsTheNullDevice) {
  struct Case {
    std::string script;
    bool captureStdout;
    bool captureStderr;
    bool answerOnStderr;
  };
  const Case cases[] = {
      {"readlink /proc/self/fd/0", true, false, false},
      {R"(out=$(readlink /proc/$$/fd/1); echo "$out" >&2)", false, true, true},
      {"readlink /proc/self/fd/2", true, false, false},
  };
  for (const Case& c : cases) {
    ProcessOptions options = shellScript(c.script);
    options.captureStdout = c.captureStdout;
    options.captureStderr = c.captureStderr;
    auto p = startOrNull(std::move(options));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->wait(), 0);
    EXPECT_EQ(c.answerOnStderr ? p->stderrTail() : p->stdoutText(), "/dev/null\n") << c.script;
  }
}

// Reads one "Name:\tvalue" line of /proc/<pid>/status text.
std::string statusField(const std::string& status, const std::string& name) {
  std::istringstream in(status);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0)
      return line.substr(line.find_first_not_of(" \t", name.size() + 1));
  }
  return "";
}

TEST_P(ProcessStart, ChildStartsWithDefaultSignalsAndNoneBlocked) {
  // The test program ignores SIGPIPE and SIGUSR2 and blocks SIGUSR1 in this thread, as a
  // client might: none of it may reach the child.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction oldPipe {};
  struct sigaction oldUsr2 {};
  ::sigaction(SIGPIPE, &ignore, &oldPipe);
  ::sigaction(SIGUSR2, &ignore, &oldUsr2);
  sigset_t usr1;
  sigset_t oldMask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &oldMask);

  auto p = startOrNull(program({"cat", "/proc/self/status"}));

  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGPIPE, &oldPipe, nullptr);
  ::sigaction(SIGUSR2, &oldUsr2, nullptr);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->wait(), 0);
  const std::string status = p->stdoutText();
  EXPECT_EQ(statusField(status, "SigIgn"), "0000000000000000") << status;
  EXPECT_EQ(statusField(status, "SigBlk"), "0000000000000000") << status;
}

TEST_P(ProcessStart, ChildLeadsItsOwnProcessGroup) {
  auto p = startOrNull(program({"cat", "/proc/self/stat"}));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->wait(), 0);
  // "pid (comm) state ppid pgrp ..."
  const std::string stat = p->stdoutText();
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string state;
  int ppid = 0;
  int pgrp = 0;
  fields >> state >> ppid >> pgrp;
  EXPECT_EQ(pgrp, p->pid()) << stat;
  EXPECT_NE(pgrp, ::getpgrp());
}

TEST_P(ProcessStart, RunsInTheGivenDirectory) {
  TempDir dir;
  ProcessOptions options = program({"pwd", "-P"});
  options.workDir = dir.path();
  auto p = startOrNull(std::move(options));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->wait(), 0);
  EXPECT_EQ(p->stdoutText(), fs::canonical(dir.path()).string() + "\n");
}

TEST_P(ProcessStart, RelativeProgramPathIsRelativeToOurDirectory) {
  TempDir dir;
  TempDir elsewhere;
  fs::create_directory(dir.file("bin"));
  writeFile(dir.file("bin/tool"), "#!/bin/sh\necho tool ran\n", fs::perms::owner_all);
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  ProcessOptions options = program({"bin/tool"});
  options.workDir = elsewhere.path();
  auto started = Process::start(std::move(options));
  fs::current_path(before);
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ((*started)->wait(), 0);
  EXPECT_EQ((*started)->stdoutText(), "tool ran\n");
}

// Launchers may start us with 0, 1 and 2 closed; new descriptors then take those numbers.
TEST(StandardStreams, ClosedOnesGetTheNullDeviceAndOpenOnesStay) {
  struct Case {
    std::string closed;
    std::string want;  // where 0, 1 and 2 lead afterwards (the helper's 0 is /dev/null)
  };
  const Case cases[] = {
      {"012", "/dev/null /dev/null /dev/null\n"},
      {"1", "/dev/null /dev/null pipe\n"},
      {"02", "/dev/null pipe /dev/null\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto p = startOrNull(helper({"fill-stdio", c.closed, dir.file("report")}));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->wait(), 0) << p->stderrTail();
    EXPECT_EQ(readFile(dir.file("report")), c.want) << "closed: " << c.closed;
  }
}

TEST(Process, ChildrenStartRightWhileOurStandardStreamsAreClosed) {
  TempDir dir;
  writeFile(dir.file("garbage"), std::string("\x01\x02\x03garbage", 10), fs::perms::owner_all);
  auto p = startOrNull(helper({"closed-stdio", dir.file("garbage"), dir.file("report")}));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->wait(), 0) << p->stderrTail();
  EXPECT_EQ(readFile(dir.file("report")),
            "ordinary: /dev/null pipe /dev/null\n"
            "ordinary, cannot run: refused\n"
            "dies with parent: /dev/null pipe /dev/null\n"
            "dies with parent, cannot run: refused\n");
}

TEST_P(ProcessStart, FailsToStartWhatCannotRun) {
  TempDir dir;
  writeFile(dir.file("plain.txt"), "not a program\n",
            fs::perms::owner_read | fs::perms::owner_write);
  // Executable bits but no format the kernel knows, and no "#!" line.
  writeFile(dir.file("garbage"), std::string("\x01\x02\x03garbage", 10), fs::perms::owner_all);
  struct Case {
    std::vector<std::string> argv;
    std::string workDir;
    std::optional<ErrorKind> kind;
  };
  const Case cases[] = {
      {{}, "", std::nullopt},
      {{""}, "", std::nullopt},
      {{"quillnet-no-such-program-4f2a"}, "", ErrorKind::kNotFound},
      {{"/nonexistent-dir-4f2a/program"}, "", ErrorKind::kNotFound},
      {{dir.file("plain.txt")}, "", std::nullopt},
      {{dir.file("garbage")}, "", std::nullopt},
      {{dir.path()}, "", std::nullopt},
      {{"true"}, dir.file("missing-dir"), ErrorKind::kNotFound},
  };
  for (const Case& c : cases) {
    ProcessOptions options = program(c.argv);
    options.workDir = c.workDir;
    auto started = Process::start(std::move(options));
    const std::string what = c.argv.empty() ? "(no argv)" : c.argv.front();
    ASSERT_FALSE(started) << what << " started, pid " << (*started)->pid();
    EXPECT_FALSE(started.error().message().empty());
    if (c.kind) {
      EXPECT_EQ(started.error().kind(), *c.kind) << what;
    }
  }
}

// --- Waiting, signals and lifetime ----------------------------------------------------

TEST(Process, InterruptDeliversSigintToTheGroup) {
  TempDir dir;
  const std::string ready = dir.file("ready");
  // The shell runs its trap once the foreground sleep (in the same group) has died of the
  // same SIGINT.
  auto p =
      startOrNull(shell("trap 'exit 42' INT; touch '" + ready + "'; while :; do sleep 1; done"));
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(waitForFile(ready));
  p->interrupt();
  EXPECT_EQ(p->wait(), 42);
}

TEST(Process, KillEndsAGroupWhoseGrandchildHoldsStderr) {
  TempDir dir;
  const std::string ready = dir.file("ready");
  auto p = startOrNull(shell("sleep 3600 >&2 & touch '" + ready + "'; wait"));
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(waitForFile(ready));
  p->kill();
  EXPECT_EQ(p->wait(), 128 + SIGKILL);
}

TEST(Process, GrandchildHoldingStderrDoesNotDelayTheExit) {
  TempDir dir;
  const std::string pidFile = dir.file("grandchild");
  auto p = startOrNull(
      shell("echo before >&2; sleep 3600 >&2 & echo $! > '" + pidFile + "'; echo out; exit 5"));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->wait(), 5);
  EXPECT_EQ(p->stdoutText(), "out\n");
  EXPECT_EQ(p->stderrTail(), "before\n");
  const int grandchild = readPid(pidFile);
  ASSERT_GT(grandchild, 0);
  EXPECT_FALSE(isDead(grandchild));
  // The group outlives its leader; kill() still reaches what is left of it.
  p->kill();
  EXPECT_TRUE(becomesDead(grandchild));
}

TEST(Process, DestructorLeavesTheChildRunningAndReapsItLater) {
  auto p = startOrNull(shell("exec sleep 3600"));
  ASSERT_NE(p, nullptr);
  const int pid = p->pid();
  p.reset();
  EXPECT_FALSE(isDead(pid));
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(becomesGone(pid)) << "left as a zombie";
}

TEST(Process, AbandonedChildOutputIsStillDrained) {
  TempDir dir;
  const std::string gate = dir.file("gate");
  const std::string done = dir.file("done");
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  // Far more output than a pipe holds, written only once the Process object is gone.
  auto p = startOrNull(
      shell("read x < '" + gate + "'; head -c 1048576 /dev/zero; touch '" + done + "'"));
  ASSERT_NE(p, nullptr);
  p.reset();
  std::ofstream(gate) << "go\n";
  EXPECT_TRUE(waitForFile(done));
}

TEST(Process, DeathBoundChildSurvivesTheThreadThatStartedIt) {
  // The parent-death signal follows the thread that forked; a short-lived caller thread
  // must not take the child with it.
  std::unique_ptr<Process> p;
  std::thread([&] { p = startOrNull(shell("exec sleep 3600", true)); }).join();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->waitFor(200ms), std::nullopt);
  p->kill();
  EXPECT_EQ(p->wait(), 128 + SIGKILL);
}

// --- runCommand -----------------------------------------------------------------------

TEST(RunCommand, ReturnsExitCodeAndBothOutputs) {
  auto result = runCommand({"sh", "-c", "echo out; echo err >&2; exit 4"}, 10s);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->exitCode, 4);
  EXPECT_EQ(result->out, "out\n");
  EXPECT_EQ(result->errTail, "err\n");
}

TEST(RunCommand, KillsACommandThatOverrunsItsTime) {
  TempDir dir;
  const std::string pidFile = dir.file("pid");
  auto result = runCommand({"sh", "-c",
                            "echo $$ > '" + pidFile + ".tmp'; mv '" + pidFile + ".tmp' '" +
                                pidFile + "'; exec sleep 3600"},
                           300ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::kTimeout);
  // On a machine slow enough for the kill to come before the pid was written there is
  // nothing left to look at; otherwise the sleeper must be gone.
  if (fs::exists(pidFile)) {
    EXPECT_TRUE(isDead(std::stoi(readFile(pidFile))));
  }
}

// --- findExecutable -------------------------------------------------------------------

TEST(FindExecutable, TakesTheFirstRunnableFileOnPath) {
  TempDir dir;
  for (const char* sub : {"noexec", "isdir", "first", "second", "cwd"}) {
    fs::create_directory(dir.file(sub));
  }
  const auto script = [](const char* text) {
    return std::string("#!/bin/sh\necho ") + text + "\n";
  };
  writeFile(dir.file("noexec/tool"), script("noexec"),
            fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directory(dir.file("isdir/tool"));
  writeFile(dir.file("first/tool"), script("first"), fs::perms::owner_all);
  writeFile(dir.file("second/tool"), script("second"), fs::perms::owner_all);
  writeFile(dir.file("cwd/tool"), script("cwd"), fs::perms::owner_all);

  const fs::path before = fs::current_path();
  fs::current_path(dir.file("cwd"));
  struct Case {
    std::string path;
    std::string name;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {dir.file("noexec") + ":" + dir.file("isdir") + "::" + dir.file("first") + ":" +
           dir.file("second"),
       "tool", dir.file("first/tool")},
      {dir.file("second") + ":" + dir.file("first"), "tool", dir.file("second/tool")},
      {dir.file("noexec") + ":" + dir.file("isdir"), "tool", std::nullopt},
      // An empty entry is not taken as the current directory.
      {":" + dir.file("noexec"), "tool", std::nullopt},
      {"", "tool", std::nullopt},
      {dir.file("first"), "", std::nullopt},
      {dir.file("first"), "missing", std::nullopt},
      // A path is checked, not looked up.
      {"", dir.file("second/tool"), dir.file("second/tool")},
      {dir.file("first"), dir.file("noexec/tool"), std::nullopt},
  };
  for (const Case& c : cases) {
    ScopedEnv path("PATH", c.path);
    EXPECT_EQ(findExecutable(c.name), c.found) << "PATH=" << c.path << " name=" << c.name;
  }
  fs::current_path(before);

  // start() looks bare names up the same way.
  ScopedEnv path("PATH", dir.file("noexec") + ":" + dir.file("second") + ":/usr/bin:/bin");
  ProcessOptions options;
  options.argv = {"tool"};
  options.captureStdout = true;
  auto p = startOrNull(std::move(options));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->wait(), 0);
  EXPECT_EQ(p->stdoutText(), "second\n");
}

#endif  // _WIN32

}  // namespace
}  // namespace quillnet
