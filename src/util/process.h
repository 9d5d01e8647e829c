#pragma once
// Child processes, started from an argument vector and never through a shell.
// On Windows a hidden process gets SW_HIDE and CREATE_NO_WINDOW (0x08000000); on Linux
// children start with default signal dispositions in a process group of their own.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace quillnet {

struct ProcessOptions {
  // argv[0] is the program: a path, or a bare name looked up on PATH.
  std::vector<std::string> argv;
  bool hidden = true;          // Windows: no console window, SW_HIDE
  bool captureStdout = false;  // keep the whole standard output (read by a thread)
  bool captureStderr = false;  // keep a bounded tail of standard error
  size_t stderrTailBytes = 4096;
  bool killWithParent = false;  // Windows: job object; Linux: parent-death signal
  std::string workDir;          // empty: inherit
};

class Process {
 public:
  // Starts the program; fails when it cannot be found or started.
  static Result<std::unique_ptr<Process>> start(ProcessOptions options);

  // The destructor never kills: a process still running is detached and reaped in the
  // background, so it leaves no zombie behind.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int pid() const;
  bool running();
  // Waits up to `timeout`; the exit code when the process has ended, nullopt otherwise.
  // A process ended by a signal reports 128 + the signal number.
  std::optional<int> waitFor(std::chrono::milliseconds timeout);
  int wait();
  // Asks the process to stop (SIGINT to its group; CTRL_BREAK on Windows).
  void interrupt();
  // Ends the process and its group forcibly.
  void kill();

  // Valid once the process has ended and wait()/waitFor() reported it.
  std::string stdoutText() const;
  std::string stderrTail() const;

  struct Impl;

 private:
  explicit Process(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct CommandResult {
  int exitCode = 0;
  std::string out;
  std::string errTail;
};

// Runs a command to completion (hidden, output captured). Times out with kTimeout after
// killing the command.
Result<CommandResult> runCommand(const std::vector<std::string>& argv,
                                 std::chrono::milliseconds timeout);

// The longest piece of a command's error output that goes into an error text.
inline constexpr size_t kCommandErrorBytes = 300;

// A finished command as a status: success for exit status 0; otherwise "exit status N",
// followed by ": " and what the command said on standard error (trimmed, cut to
// kCommandErrorBytes) when it said anything, so the reason travels with the failure. A
// command that could not run or timed out keeps its own error.
Status commandStatus(const Result<CommandResult>& r);

// Puts the null device on whichever of the standard descriptors 0, 1 and 2 the launcher
// left closed (some do). Left closed, those numbers go to the next files, sockets and
// pipes the program opens, and a child then finds one of them where its standard input
// or output belongs. Call first thing in main, before any other thread exists. Windows: a
// no-op (children get their standard handles explicitly).
void ensureStandardStreams();

// Ends process `pid`, which is not our child, when it is still running the executable at
// `executable` (an absolute path without symbolic links): first asks it to stop (SIGTERM),
// then kills it once `grace` has passed. A process whose file has since been replaced
// still counts as running it. True when such a process was found and has ended; false
// when `pid` is gone, runs another program or cannot be examined (another user's); an
// error when it would not end.
// Windows: the image name is compared without regard to letter case, and the process is
// terminated at once (there is nothing to ask a console-less process to stop with).
Result<bool> endProcessRunning(int pid, const std::string& executable,
                               std::chrono::milliseconds grace);

// The id of this process.
int currentProcessId();

// Waits up to `timeout` for process `pid` (not necessarily our child) to end. True when it
// has ended or never existed; false when it still runs. A zombie counts as ended.
bool waitProcessEnded(int pid, std::chrono::milliseconds timeout);

// PATH lookup of a bare program name (Windows also tries PATHEXT); nullopt when absent.
std::optional<std::string> findExecutable(std::string_view name);

// Windows command-line quoting (CommandLineToArgvW rules), kept portable for tests.
std::string quoteWindowsArg(std::string_view arg);
std::string buildWindowsCommandLine(const std::vector<std::string>& argv);

}  // namespace quillnet
