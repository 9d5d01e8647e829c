#include "util/process.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <string>
#include <utility>

#include "util/strings.h"

#ifdef _WIN32
#include "util/process_windows.inc"
#else
// Linux: posix_spawn for ordinary children; fork+exec on a dedicated thread for children
// that must die with us (posix_spawn cannot set a parent-death signal). One monitor thread
// per child reads its pipes and notices its end through a pidfd.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#if __has_include(<linux/close_range.h>)
#include <linux/close_range.h>
#endif

extern "C" char** environ;  // NOLINT: the process environment, handed to every child

namespace quillnet {

namespace {

constexpr char kPathSeparator = '/';
constexpr char kPathListSeparator = ':';
constexpr const char* kDirectoryChars = "/";
constexpr const char* kDefaultSearchPath = "/usr/local/bin:/usr/bin:/bin";

// After the child has ended, output still arriving through pipes that a grandchild holds
// is read for this long; then the pipes are drained once and closed.
constexpr auto kReaderGrace = std::chrono::milliseconds(100);
// Without a pidfd the monitor looks for the child's end at growing intervals up to this.
constexpr auto kMaxExitPoll = std::chrono::milliseconds(50);
constexpr size_t kMinStderrTail = 220;
constexpr size_t kReadChunk = 64 * 1024;
// Bounds the last non-blocking drain, which a grandchild writing without pause could
// otherwise keep going.
constexpr size_t kMaxFinalDrainChunks = 64;

using Clock = std::chrono::steady_clock;

std::string searchPath() {
  const char* path = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe): read only
  return path != nullptr ? std::string(path) : std::string(kDefaultSearchPath);
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string errnoText(int err) {
  char buf[256];
  // GNU strerror_r: returns the message, which may or may not live in buf.
  return std::string(::strerror_r(err, buf, sizeof buf));
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// An owned descriptor, closed on every early return of start().
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { closeFd(fd_); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      closeFd(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Every descriptor that a child is handed as a standard stream, and the child's error
// pipe, is numbered 3 or above: with 0, 1 or 2 closed in our process a new descriptor
// can land there, and then placing the streams would overwrite one another, or a dup2
// onto its own number would leave it close-on-exec, so the child would start without it.
// Moves `fd` up (close-on-exec) when it is below 3.
bool moveAboveStandardStreams(Fd& fd) {
  if (fd.get() >= 3) return true;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return false;
  fd = Fd(moved);
  return true;
}

// A pipe whose ends are close-on-exec and numbered 3 or above.
Result<std::pair<Fd, Fd> > makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("pipe: " + errnoText(errno));
  Fd ends[2] = {Fd(fds[0]), Fd(fds[1])};
  for (Fd& end : ends) {
    if (!moveAboveStandardStreams(end)) return fail("pipe: " + errnoText(errno));
  }
  // The monitor's final drain must not block on a pipe that a grandchild keeps open.
  ::fcntl(ends[0].get(), F_SETFL, ::fcntl(ends[0].get(), F_GETFL) | O_NONBLOCK);
  return std::make_pair(std::move(ends[0]), std::move(ends[1]));
}

// Whether the child has ended, without reaping it (WNOWAIT): the zombie keeps its pid, and
// with it the process group id, reserved for as long as the Process object exists.
// `lost` is set when the child is no longer ours to wait for (someone reaped it).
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

// A UTF-8 sequence cut by the tail bound is dropped rather than kept half.
void trimTail(std::string& text, size_t limit) {
  if (text.size() <= limit) return;
  size_t cut = text.size() - limit;
  for (int i = 0;
       i < 3 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i) {
    ++cut;
  }
  text.erase(0, cut);
}

// Everything a child's monitor thread touches. The thread holds its own reference, so it
// can go on draining and finally reap the child after the Process object is gone.
struct Shared {
  pid_t pid = -1;
  int pidfd = -1;   // -1 where the kernel offers none: the monitor then polls waitid
  int wakeFd = -1;  // eventfd: the Process is being destroyed
  size_t tailLimit = kMinStderrTail;
  std::atomic<bool> abandoned{false};
  std::atomic<bool> lost{false};

  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;  // ended, and its output is complete
  int exitCode = -1;
  std::string out;
  std::string errTail;

  Shared() = default;
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  ~Shared() {
    closeFd(pidfd);
    closeFd(wakeFd);
  }
};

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

// --- Starting a child ---------------------------------------------------------------

struct ChildSetup {
  const char* path = nullptr;
  char* const* argv = nullptr;
  const char* workDir = nullptr;  // nullptr: inherit
  // Each 3 or above (see moveAboveStandardStreams), so never the number it goes to.
  int stdinFd = -1;
  int stdoutFd = -1;
  int stderrFd = -1;
};

// Returns the child's pid, or an errno value (negated) when it could not be started.
pid_t spawnOrdinary(const ChildSetup& setup) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) return -rc;
  if (int rc = ::posix_spawnattr_init(&attr); rc != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return -rc;
  }
  int rc = ::posix_spawn_file_actions_adddup2(&actions, setup.stdinFd, 0);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions, setup.stdoutFd, 1);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions, setup.stderrFd, 2);
  if (rc == 0 && setup.workDir != nullptr) {
    rc = ::posix_spawn_file_actions_addchdir_np(&actions, setup.workDir);
  }
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 34)
  // Descriptors that other code opened without close-on-exec stay out of the child.
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  // Every signal back to its default (we may ignore SIGPIPE; a child must not inherit
  // that), none blocked, and a process group of its own so that interrupt() and kill()
  // reach whatever it starts.
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
#if defined(__GLIBC__) && defined(__SIGRTMIN)
  // sigfillset leaves out the two signals glibc keeps for its threads (32 and 33), and
  // posix_spawn then hands them to the child ignored. Put them in by hand.
  for (int sig : {__SIGRTMIN, __SIGRTMIN + 1}) {
    constexpr size_t kBits = 8 * sizeof(all.__val[0]);
    all.__val[static_cast<size_t>(sig - 1) / kBits] |= 1UL
                                                       << (static_cast<size_t>(sig - 1) % kBits);
  }
#endif
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr, &all);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = ::posix_spawnattr_setpgroup(&attr, 0);
  if (rc == 0) {
    rc = ::posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  }
  pid_t pid = -1;
  // glibc reports a failed exec (missing file, no permission) as the return value.
  if (rc == 0) rc = ::posix_spawn(&pid, setup.path, &actions, &attr, setup.argv, environ);
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -rc;
}

// Runs in the child between fork and exec: async-signal-safe calls only. A failure before
// the exec is written to `errFd` (close-on-exec, so a successful exec closes it instead).
[[noreturn]] void execChild(const ChildSetup& setup, int errFd, pid_t parent) {
  auto failWith = [errFd](int err) {
    [[maybe_unused]] ssize_t n = ::write(errFd, &err, sizeof err);
    ::_exit(127);
  };
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  if (::setpgid(0, 0) != 0) failWith(errno);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) failWith(errno);
  // The parent may have died before prctl took effect: then nobody would send the signal.
  if (::getppid() != parent) ::_exit(127);
  // dup2 onto the descriptor's own number does nothing, close-on-exec included: that case
  // clears the flag by hand (start() avoids it, this keeps the child right regardless).
  auto place = [](int from, int to) {
    return from == to ? ::fcntl(to, F_SETFD, 0) : ::dup2(from, to);
  };
  if (place(setup.stdinFd, 0) < 0 || place(setup.stdoutFd, 1) < 0 || place(setup.stderrFd, 2) < 0) {
    failWith(errno);
  }
  if (setup.workDir != nullptr && ::chdir(setup.workDir) != 0) failWith(errno);
#if defined(SYS_close_range) && defined(CLOSE_RANGE_CLOEXEC)
  // Mark rather than close, so errFd survives until the exec itself.
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
#endif
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(setup.path, setup.argv, environ);
  failWith(errno);
  ::_exit(127);  // not reached; keeps [[noreturn]] evident to the compiler
}

pid_t forkExec(const ChildSetup& setup) {
  // Numbered 3 or above: on 1 or 2 the child's write end would be replaced by its standard
  // output or error, and an exec failure would then look like a successful start.
  auto errPipe = makePipe();
  if (!errPipe) return errno != 0 ? -errno : -EMFILE;
  Fd errRead = std::move(errPipe->first);
  Fd errWrite = std::move(errPipe->second);
  // The read must wait for the child's exit or exec, not give up early.
  ::fcntl(errRead.get(), F_SETFL, ::fcntl(errRead.get(), F_GETFL) & ~O_NONBLOCK);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return -errno;
  if (pid == 0) execChild(setup, errWrite.get(), parent);
  errWrite = Fd();
  // Also here, so the group exists before start() returns whatever the child is doing.
  ::setpgid(pid, pid);
  int childErr = 0;
  ssize_t n = 0;
  do {
    n = ::read(errRead.get(), &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  errRead = Fd();
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    reap(pid);
    return -childErr;
  }
  return pid;
}

// The parent-death signal fires when the *thread* that forked the child ends, not the
// process. Children that must die with us are therefore forked by this one thread, which
// lives as long as the program; callers hand it a request and wait for the answer.
class DeathBoundSpawner {
 public:
  static DeathBoundSpawner& instance() {
    // Never destroyed: its thread runs until the program ends.
    static DeathBoundSpawner* spawner = new DeathBoundSpawner();
    return *spawner;
  }

  pid_t spawn(const ChildSetup& setup) {
    Request request{&setup};
    std::unique_lock lock(mu_);
    queue_.push_back(&request);
    cv_.notify_all();
    cv_.wait(lock, [&] { return request.done; });
    return request.result;
  }

 private:
  struct Request {
    const ChildSetup* setup;
    pid_t result = -1;
    bool done = false;
  };

  DeathBoundSpawner() {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    // Signals stay blocked here for good: none of the program's handlers runs in a freshly
    // forked child before it has reset them.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !queue_.empty(); });
      Request* request = queue_.front();
      queue_.pop_front();
      lock.unlock();
      const pid_t result = forkExec(*request->setup);
      lock.lock();
      request->result = result;
      request->done = true;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Request*> queue_;
};

Result<std::string> resolveProgram(const ProcessOptions& options) {
  const std::string& name = options.argv.front();
  std::string program;
  if (name.find('/') == std::string::npos) {
    auto found = findExecutable(name);
    if (!found) return fail(name + ": not found on PATH", ErrorKind::kNotFound);
    program = std::move(*found);
  } else {
    program = name;
  }
  if (program.front() != '/') {
    // A relative path means relative to our directory, also when the child gets another.
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return fail(name + ": " + errnoText(errno));
    program = std::string(cwd) + "/" + program;
  }
  return program;
}

}  // namespace

struct Process::Impl {
  std::shared_ptr<Shared> shared;
};

Result<std::unique_ptr<Process> > Process::start(ProcessOptions options) {
  if (options.argv.empty() || options.argv.front().empty()) {
    return fail("cannot start a process without a program");
  }
  const std::string& name = options.argv.front();
  auto program = resolveProgram(options);
  if (!program) return fail(program.error().wrap("cannot start"));
  if (!options.workDir.empty()) {
    struct stat st {};
    if (::stat(options.workDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return fail("cannot start " + name + ": no directory " + options.workDir,
                  ErrorKind::kNotFound);
    }
  }

  auto s = std::make_shared<Shared>();
  s->tailLimit = std::max(options.stderrTailBytes, kMinStderrTail);
  Fd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!devNull || !wake || !moveAboveStandardStreams(devNull)) {
    return fail("cannot start " + name + ": " + errnoText(errno));
  }
  Fd outRead, outWrite, errRead, errWrite;
  if (options.captureStdout) {
    auto p = makePipe();
    if (!p) return fail(p.error().wrap("cannot start " + name));
    outRead = std::move(p->first);
    outWrite = std::move(p->second);
  }
  if (options.captureStderr) {
    auto p = makePipe();
    if (!p) return fail(p.error().wrap("cannot start " + name));
    errRead = std::move(p->first);
    errWrite = std::move(p->second);
  }

  std::vector<char*> argv;
  argv.reserve(options.argv.size() + 1);
  for (std::string& arg : options.argv) argv.push_back(arg.data());
  argv.push_back(nullptr);

  ChildSetup setup;
  setup.path = program->c_str();
  setup.argv = argv.data();
  setup.workDir = options.workDir.empty() ? nullptr : options.workDir.c_str();
  setup.stdinFd = devNull.get();
  setup.stdoutFd = outWrite ? outWrite.get() : devNull.get();
  setup.stderrFd = errWrite ? errWrite.get() : devNull.get();

  pid_t pid = -1;
  try {
    pid =
        options.killWithParent ? DeathBoundSpawner::instance().spawn(setup) : spawnOrdinary(setup);
  } catch (const std::exception& e) {  // the spawner thread could not be created
    return fail("cannot start " + name + ": " + e.what());
  }
  if (pid < 0) {
    const int err = static_cast<int>(-pid);
    return fail("cannot start " + name + ": " + errnoText(err),
                err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kGeneric);
  }
  outWrite = Fd();
  errWrite = Fd();

  s->pid = pid;
  s->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (s->pidfd >= 0) ::fcntl(s->pidfd, F_SETFD, FD_CLOEXEC);
  s->wakeFd = wake.release();

  try {
    std::thread(monitor, s, outRead.get(), errRead.get()).detach();
  } catch (const std::exception& e) {
    ::kill(-pid, SIGKILL);
    reap(pid);
    return fail("cannot start " + name + ": " + e.what());
  }
  outRead.release();  // the monitor owns the read ends now
  errRead.release();

  auto impl = std::make_unique<Impl>();
  impl->shared = std::move(s);
  return std::unique_ptr<Process>(new Process(std::move(impl)));
}

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Process::~Process() {
  Shared& s = *impl_->shared;
  s.abandoned = true;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(s.wakeFd, &one, sizeof one);
}

int Process::pid() const {
  return impl_->shared->pid;
}

bool Process::running() {
  Shared& s = *impl_->shared;
  {
    std::lock_guard lock(s.mu);
    if (s.finished) return false;
  }
  int code = 0;
  bool lost = false;
  return !childEnded(s.pid, &code, &lost);
}

std::optional<int> Process::waitFor(std::chrono::milliseconds timeout) {
  Shared& s = *impl_->shared;
  // Keeps now() + timeout inside the clock's range for "forever"-like arguments.
  timeout = std::clamp(timeout, std::chrono::milliseconds(0),
                       std::chrono::milliseconds(std::chrono::hours(24 * 365 * 100)));
  std::unique_lock lock(s.mu);
  if (!s.cv.wait_for(lock, timeout, [&] { return s.finished; })) {
    lock.unlock();
    int code = 0;
    bool lost = false;
    const bool ended = childEnded(s.pid, &code, &lost);
    lock.lock();
    if (!ended) return std::nullopt;
    // Ended, with its output still being collected: that takes at most the reader grace.
    s.cv.wait(lock, [&] { return s.finished; });
  }
  return s.exitCode;
}

int Process::wait() {
  Shared& s = *impl_->shared;
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return s.finished; });
  return s.exitCode;
}

void Process::interrupt() {
  const Shared& s = *impl_->shared;
  if (!s.lost) ::kill(-s.pid, SIGINT);
}

void Process::kill() {
  const Shared& s = *impl_->shared;
  if (!s.lost) ::kill(-s.pid, SIGKILL);
}

std::string Process::stdoutText() const {
  Shared& s = *impl_->shared;
  std::lock_guard lock(s.mu);
  return s.out;
}

std::string Process::stderrTail() const {
  Shared& s = *impl_->shared;
  std::lock_guard lock(s.mu);
  return s.errTail;
}

void ensureStandardStreams() {
  for (int fd = 0; fd < 3; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number: this one, since those below it are open by now.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened > fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

namespace {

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
#endif  // _WIN32

namespace quillnet {

namespace {

constexpr auto kKillWait = std::chrono::seconds(5);

std::vector<std::string> splitList(std::string_view list, char separator) {
  std::vector<std::string> parts;
  size_t begin = 0;
  while (begin <= list.size()) {
    size_t end = list.find(separator, begin);
    if (end == std::string_view::npos) end = list.size();
    parts.emplace_back(list.substr(begin, end - begin));
    begin = end + 1;
  }
  return parts;
}

std::string joinPath(const std::string& dir, std::string_view name) {
  std::string path = dir;
  if (!path.empty() && path.back() != '/' && path.back() != kPathSeparator) {
    path += kPathSeparator;
  }
  path += name;
  return path;
}

// The names to try for `base`: on Windows a name without an extension also gets each
// extension of PATHEXT; one with an extension is tried as it is first.
std::vector<std::string> candidatesFor(const std::string& base) {
  std::vector<std::string> out;
#ifdef _WIN32
  const size_t lastSep = base.find_last_of("\\/:");
  const size_t dot = base.rfind('.');
  const bool hasExtension =
      dot != std::string::npos && (lastSep == std::string::npos || dot > lastSep);
  if (hasExtension) out.push_back(base);
  for (const std::string& ext : splitList(executableExtensions(), ';')) {
    if (!ext.empty()) out.push_back(base + ext);
  }
#else
  out.push_back(base);
#endif
  return out;
}

}  // namespace

std::optional<std::string> findExecutable(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (name.find_first_of(kDirectoryChars) != std::string_view::npos) {
    // Already a path: no lookup, only the check that it can be run.
    for (const std::string& candidate : candidatesFor(std::string(name))) {
      if (isExecutableFile(candidate)) return candidate;
    }
    return std::nullopt;
  }
  for (const std::string& dir : splitList(searchPath(), kPathListSeparator)) {
    // An empty entry would mean the current directory; a program is never picked up from
    // wherever the client happens to run.
    if (dir.empty()) continue;
    for (const std::string& candidate : candidatesFor(joinPath(dir, name))) {
      if (isExecutableFile(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

std::string quoteWindowsArg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(arg);
  }
  // Inside quotes, backslashes are literal unless they precede a quote: a run of n
  // backslashes before a quote (or before the closing quote) becomes 2n, and a quote of
  // the argument itself is written as \".
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string buildWindowsCommandLine(const std::vector<std::string>& argv) {
  std::string line;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i == 0) {
      // The program name follows simpler rules: everything up to the next quote when it
      // starts with one, otherwise up to the first blank, with no backslash escapes at all.
      // (A path cannot contain a quote on Windows.)
      const std::string& program = argv[0];
      if (program.empty() || program.find_first_of(" \t") != std::string::npos) {
        line += '"' + program + '"';
      } else {
        line += program;
      }
      continue;
    }
    line += ' ';
    line += quoteWindowsArg(argv[i]);
  }
  return line;
}

Result<CommandResult> runCommand(const std::vector<std::string>& argv,
                                 std::chrono::milliseconds timeout) {
  ProcessOptions options;
  options.argv = argv;
  options.hidden = true;
  options.captureStdout = true;
  options.captureStderr = true;
  auto started = Process::start(std::move(options));
  if (!started) return fail(started.error());
  Process& process = **started;
  const std::optional<int> code = process.waitFor(timeout);
  if (!code) {
    process.kill();
    // A killed process ends at once unless the kernel holds it; then it is left to the
    // background reaper rather than holding the caller.
    process.waitFor(kKillWait);
    return fail(argv.front() + ": timed out after " + std::to_string(timeout.count()) + " ms",
                ErrorKind::kTimeout);
  }
  CommandResult result;
  result.exitCode = *code;
  result.out = process.stdoutText();
  result.errTail = process.stderrTail();
  return result;
}

Status commandStatus(const Result<CommandResult>& r) {
  if (!r) return fail(r.error());
  if (r->exitCode == 0) return {};
  std::string message = "exit status " + std::to_string(r->exitCode);
  std::string_view said = trimSpace(r->errTail);
  if (said.size() > kCommandErrorBytes) {
    // The reason comes first; cut the rest at a character boundary.
    size_t end = kCommandErrorBytes;
    while (end > 0 && (static_cast<unsigned char>(said[end]) & 0xC0) == 0x80) --end;
    said = trimSpace(said.substr(0, end));
  }
  if (!said.empty()) {
    message += ": ";
    message += said;
  }
  return fail(std::move(message));
}

}  // namespace quillnet
