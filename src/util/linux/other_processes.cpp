// Processes that are not our children: ending a leftover one by pid and executable, and
// waiting for one to end. Held through a pidfd where the kernel offers one.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <string>
#include <thread>

#include "util/process.h"
#include "util/unique_handle.h"

namespace quillnet {

namespace {

using Clock = std::chrono::steady_clock;
using Fd = UniqueFd;

constexpr auto kEndedPoll = std::chrono::milliseconds(10);
constexpr auto kForeignKillWait = std::chrono::seconds(5);

// The executable of a running process as the kernel names it, without the mark it adds
// once the file has been deleted or replaced; nullopt when the process is gone or not ours
// to look at.
std::optional<std::string> executableOf(int pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n <= 0 || static_cast<size_t>(n) >= target.size()) return std::nullopt;
  target.resize(static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (target.ends_with(kDeleted)) target.resize(target.size() - kDeleted.size());
  return target;
}

// A process that is not our child, held through a pidfd where the kernel offers one, so
// that its pid being reused by another process can never redirect a signal.
class ForeignProcess {
 public:
  explicit ForeignProcess(int pid)
      : pid_(pid), pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}

  // Still running (a zombie has ended).
  bool running() const {
    if (pidfd_) {
      pollfd p{pidfd_.get(), POLLIN, 0};
      return ::poll(&p, 1, 0) <= 0;
    }
    const std::string stat = readStat();
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' &&
           stat[close + 2] != 'X';
  }

  bool signal(int sig) const {
#ifdef SYS_pidfd_send_signal
    if (pidfd_) return ::syscall(SYS_pidfd_send_signal, pidfd_.get(), sig, nullptr, 0) == 0;
#endif
    return ::kill(pid_, sig) == 0;
  }

  // Waits up to `timeout` for the end; true when it has ended.
  bool waitEnded(std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (!running()) return true;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= std::chrono::milliseconds(0)) return false;
      if (pidfd_) {
        pollfd p{pidfd_.get(), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
      } else {
        std::this_thread::sleep_for(std::min(left, kEndedPoll));
      }
    }
  }

 private:
  std::string readStat() const {
    char buf[512];
    const std::string path = "/proc/" + std::to_string(pid_) + "/stat";
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return {};
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

  int pid_;
  Fd pidfd_;
};

}  // namespace

Result<bool> endProcessRunning(int pid, const std::string& executable,
                               std::chrono::milliseconds grace) {
  // 0, -1 and our own pid would make kill() reach far more than one stray process.
  if (pid <= 1 || pid == ::getpid() || executable.empty()) return false;
  const ForeignProcess process(pid);
  // Read after the pidfd was opened and judged by it afterwards: the name read belongs to
  // the process the pidfd holds if that process is still running now.
  const std::optional<std::string> running = executableOf(pid);
  if (!running || *running != executable || !process.running()) return false;
  if (!process.signal(SIGTERM)) return !process.running();
  if (process.waitEnded(grace)) return true;
  process.signal(SIGKILL);
  if (process.waitEnded(kForeignKillWait)) return true;
  return fail("process " + std::to_string(pid) + " (" + executable + ") did not end");
}

int currentProcessId() {
  return static_cast<int>(::getpid());
}

bool waitProcessEnded(int pid, std::chrono::milliseconds timeout) {
  if (pid <= 0) return true;
  const ForeignProcess process(pid);
  return process.waitEnded(timeout);
}

}  // namespace quillnet
