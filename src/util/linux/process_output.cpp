// Watching a child on Linux: one monitor thread per child reads its pipes and notices its
// end through a pidfd (or by polling where the kernel offers none), then publishes the
// exit code and the output.

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "util/linux/process_parts.h"

namespace quillnet::process_linux {

namespace {

using process_parts::trimTail;
using Clock = std::chrono::steady_clock;

// After the child has ended, output still arriving through pipes that a grandchild holds
// is read for this long; then the pipes are drained once and closed.
constexpr auto kReaderGrace = std::chrono::milliseconds(100);
// Without a pidfd the monitor looks for the child's end at growing intervals up to this.
constexpr auto kMaxExitPoll = std::chrono::milliseconds(50);
constexpr size_t kReadChunk = 64 * 1024;
// Bounds the last non-blocking drain, which a grandchild writing without pause could
// otherwise keep going.
constexpr size_t kMaxFinalDrainChunks = 64;

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

bool childEnded(pid_t pid, int* code, bool* lost) {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != ECHILD) return false;
    *code = -1;
    *lost = true;
    return true;
  }
  if (info.si_pid == 0) return false;
  *code = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
  return true;
}

void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

Shared::~Shared() {
  closeFd(pidfd);
  closeFd(wakeFd);
}

namespace {

void drainWake(int fd) {
  uint64_t count = 0;
  while (::read(fd, &count, sizeof count) > 0) {
  }
}

// Reads one chunk into `sink` (nullptr: discard). Closes the descriptor at end of file or
// on an error other than "try again".
void readChunk(int& fd, std::string* sink, std::vector<char>& buf) {
  const ssize_t n = ::read(fd, buf.data(), buf.size());
  if (n > 0) {
    if (sink != nullptr) sink->append(buf.data(), static_cast<size_t>(n));
    return;
  }
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  closeFd(fd);
}

// What one monitor thread keeps while the child runs and its pipes drain.
class Monitor {
 public:
  Monitor(std::shared_ptr<Shared> s, int outFd, int errFd)
      : s_(std::move(s)), outFd_(outFd), errFd_(errFd), usePidfd_(s_->pidfd >= 0) {}

  void run() {
    while (!done()) {
      pollOnce();
      if (!ended_ && childEnded(s_->pid, &code_, &lost_)) {
        ended_ = true;
        graceEnd_ = Clock::now() + kReaderGrace;
      }
    }
    drainAndClose();
    publish();
    // The zombie stays until the Process lets go of it (see childEnded).
    while (!s_->abandoned.load()) {
      pollfd wake{s_->wakeFd, POLLIN, 0};
      if (::poll(&wake, 1, -1) > 0) drainWake(s_->wakeFd);
    }
    if (!lost_) reap(s_->pid);
  }

 private:
  // Ended, and either the pipes are closed, nobody wants the output or the grace is over.
  bool done() const {
    return ended_ &&
           ((outFd_ < 0 && errFd_ < 0) || s_->abandoned.load() || Clock::now() >= graceEnd_);
  }

  // How long one poll may wait: until the grace ends once the child has, a growing step
  // without a pidfd, else until something happens.
  int pollTimeout() {
    if (ended_) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(graceEnd_ - Clock::now()).count();
      return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left, 0));
    }
    if (usePidfd_) return -1;
    const int timeout = static_cast<int>(pollEvery_.count());
    pollEvery_ = std::min(pollEvery_ * 2, kMaxExitPoll);
    return timeout;
  }

  // One wait on the child's pidfd, its pipes and the wake-up, and what it brought.
  void pollOnce() {
    pollfd fds[4];
    nfds_t count = 0;
    int pidIdx = -1;
    int outIdx = -1;
    int errIdx = -1;
    if (!ended_ && usePidfd_) {
      pidIdx = static_cast<int>(count);
      fds[count++] = pollfd{s_->pidfd, POLLIN, 0};
    }
    if (outFd_ >= 0) {
      outIdx = static_cast<int>(count);
      fds[count++] = pollfd{outFd_, POLLIN, 0};
    }
    if (errFd_ >= 0) {
      errIdx = static_cast<int>(count);
      fds[count++] = pollfd{errFd_, POLLIN, 0};
    }
    const int wakeIdx = static_cast<int>(count);
    fds[count++] = pollfd{s_->wakeFd, POLLIN, 0};

    const int ready = ::poll(fds, count, pollTimeout());
    if (ready < 0 && errno != EINTR) {
      // Not expected with valid descriptors; avoid spinning should it happen anyway.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (ready <= 0) return;
    constexpr short kReadable = POLLIN | POLLHUP | POLLERR | POLLNVAL;
    if (fds[wakeIdx].revents != 0) drainWake(s_->wakeFd);
    const bool keep = !s_->abandoned.load();
    if (outIdx >= 0 && (fds[outIdx].revents & kReadable) != 0) {
      readChunk(outFd_, keep ? &out_ : nullptr, buf_);
    }
    if (errIdx >= 0 && (fds[errIdx].revents & kReadable) != 0) {
      readChunk(errFd_, keep ? &err_ : nullptr, buf_);
      keepTail();
    }
    if (pidIdx >= 0 && fds[pidIdx].revents != 0 && !childEnded(s_->pid, &code_, &lost_)) {
      // The pidfd said "ended" before waitid agrees (possible for a child whose threads
      // are still exiting): fall back to polling instead of spinning.
      usePidfd_ = false;
    }
  }

  void keepTail() {
    if (err_.size() > 2 * s_->tailLimit) trimTail(err_, s_->tailLimit);
  }

  // A last bounded read of what is left in the pipes, then they are closed.
  void drainAndClose() {
    for (int* fd : {&outFd_, &errFd_}) {
      std::string* sink = fd == &outFd_ ? &out_ : &err_;
      for (size_t i = 0; *fd >= 0 && i < kMaxFinalDrainChunks; ++i) {
        const ssize_t n = ::read(*fd, buf_.data(), buf_.size());
        if (n <= 0) break;
        sink->append(buf_.data(), static_cast<size_t>(n));
        keepTail();
      }
      closeFd(*fd);
    }
    trimTail(err_, s_->tailLimit);
  }

  void publish() {
    {
      std::lock_guard lock(s_->mu);
      s_->out = std::move(out_);
      s_->errTail = std::move(err_);
      s_->exitCode = code_;
      s_->finished = true;
      s_->lost = lost_;
    }
    s_->cv.notify_all();
  }

  std::shared_ptr<Shared> s_;
  int outFd_;
  int errFd_;
  bool usePidfd_;
  std::vector<char> buf_ = std::vector<char>(kReadChunk);
  std::string out_;
  std::string err_;
  bool ended_ = false;
  bool lost_ = false;
  int code_ = -1;
  std::chrono::milliseconds pollEvery_{1};
  Clock::time_point graceEnd_{};
};

}  // namespace

void monitor(std::shared_ptr<Shared> s, int outFd, int errFd) {
  Monitor(std::move(s), outFd, errFd).run();
}

}  // namespace quillnet::process_linux
