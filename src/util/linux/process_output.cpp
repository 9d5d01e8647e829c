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

}  // namespace

void monitor(std::shared_ptr<Shared> s, int outFd, int errFd) {
  std::vector<char> buf(kReadChunk);
  std::string out;
  std::string err;
  bool ended = false;
  bool lost = false;
  int code = -1;
  bool usePidfd = s->pidfd >= 0;
  auto pollEvery = std::chrono::milliseconds(1);
  Clock::time_point graceEnd{};

  auto keepTail = [&] {
    if (err.size() > 2 * s->tailLimit) trimTail(err, s->tailLimit);
  };

  for (;;) {
    const bool abandoned = s->abandoned.load();
    if (ended && ((outFd < 0 && errFd < 0) || abandoned || Clock::now() >= graceEnd)) break;

    pollfd fds[4];
    nfds_t count = 0;
    int pidIdx = -1;
    int outIdx = -1;
    int errIdx = -1;
    if (!ended && usePidfd) {
      pidIdx = static_cast<int>(count);
      fds[count++] = pollfd{s->pidfd, POLLIN, 0};
    }
    if (outFd >= 0) {
      outIdx = static_cast<int>(count);
      fds[count++] = pollfd{outFd, POLLIN, 0};
    }
    if (errFd >= 0) {
      errIdx = static_cast<int>(count);
      fds[count++] = pollfd{errFd, POLLIN, 0};
    }
    const int wakeIdx = static_cast<int>(count);
    fds[count++] = pollfd{s->wakeFd, POLLIN, 0};

    int timeoutMs = -1;
    if (ended) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(graceEnd - Clock::now()).count();
      timeoutMs = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left, 0));
    } else if (!usePidfd) {
      timeoutMs = static_cast<int>(pollEvery.count());
      pollEvery = std::min(pollEvery * 2, kMaxExitPoll);
    }

    const int ready = ::poll(fds, count, timeoutMs);
    if (ready < 0 && errno != EINTR) {
      // Not expected with valid descriptors; avoid spinning should it happen anyway.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (ready > 0) {
      constexpr short kReadable = POLLIN | POLLHUP | POLLERR | POLLNVAL;
      if (fds[wakeIdx].revents != 0) drainWake(s->wakeFd);
      const bool keep = !s->abandoned.load();
      if (outIdx >= 0 && (fds[outIdx].revents & kReadable) != 0) {
        readChunk(outFd, keep ? &out : nullptr, buf);
      }
      if (errIdx >= 0 && (fds[errIdx].revents & kReadable) != 0) {
        readChunk(errFd, keep ? &err : nullptr, buf);
        keepTail();
      }
      if (pidIdx >= 0 && fds[pidIdx].revents != 0 && !childEnded(s->pid, &code, &lost)) {
        // The pidfd said "ended" before waitid agrees (possible for a child whose
        // threads are still exiting): fall back to polling instead of spinning.
        usePidfd = false;
      }
    }
    if (!ended && childEnded(s->pid, &code, &lost)) {
      ended = true;
      graceEnd = Clock::now() + kReaderGrace;
    }
  }

  for (int* fd : {&outFd, &errFd}) {
    std::string* sink = fd == &outFd ? &out : &err;
    for (size_t i = 0; *fd >= 0 && i < kMaxFinalDrainChunks; ++i) {
      const ssize_t n = ::read(*fd, buf.data(), buf.size());
      if (n <= 0) break;
      sink->append(buf.data(), static_cast<size_t>(n));
      keepTail();
    }
    closeFd(*fd);
  }
  trimTail(err, s->tailLimit);

  {
    std::lock_guard lock(s->mu);
    s->out = std::move(out);
    s->errTail = std::move(err);
    s->exitCode = code;
    s->finished = true;
    s->lost = lost;
  }
  s->cv.notify_all();

  // The zombie stays until the Process lets go of it (see childEnded).
  while (!s->abandoned.load()) {
    pollfd wake{s->wakeFd, POLLIN, 0};
    if (::poll(&wake, 1, -1) > 0) drainWake(s->wakeFd);
  }
  if (!lost) reap(s->pid);
}

}  // namespace quillnet::process_linux
