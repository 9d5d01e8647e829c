// Linux: posix_spawn for ordinary children; fork+exec on a dedicated thread for children
// that must die with us (posix_spawn cannot set a parent-death signal). One monitor thread
// per child reads its pipes and notices its end through a pidfd.

#include "util/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "util/linux/process_parts.h"

namespace quillnet {

namespace process_parts {

PathRules pathRules() {
  return {'/', ':', "/"};
}

// An empty PATH stays empty; only a PATH that is not set at all falls back to the three usual
// directories.
std::string searchPath() {
  const char* path = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe): read only
  return path != nullptr ? std::string(path) : std::string("/usr/local/bin:/usr/bin:/bin");
}

// stat follows symbolic links, so a link to an executable regular file counts. Directories fail
// the S_ISREG test even when they carry execute permission.
bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Linux adds no suffixes, so the name is the only candidate.
std::vector<std::string> programCandidates(const std::string& base) {
  return {base};
}

}  // namespace process_parts

using process_linux::childEnded;
using process_linux::ChildSetup;
using process_linux::errnoText;
using process_linux::Fd;
using process_linux::kMinStderrTail;
using process_linux::makePipe;
using process_linux::monitor;
using process_linux::moveAboveStandardStreams;
using process_linux::reap;
using process_linux::Shared;

namespace {

// Names without a slash are looked up on PATH; names with one are taken as given. Either result is
// then made absolute against the current directory, so "./tool" run from /srv becomes
// "/srv/./tool". start() has already rejected an empty argv and an empty first argument.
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

// The standard streams a child gets (/dev/null for what is not captured, pipes for what
// is), and the descriptor that wakes its monitor.
struct ChildStreams {
  Fd devNull;
  Fd wake;
  Fd outRead, outWrite, errRead, errWrite;
};

// The eventfd is non-blocking and close-on-exec; the destructor's write to it is what wakes the
// monitor. Any failure here is returned as an error, and the descriptors already opened close when
// `streams` goes out of scope.
Result<ChildStreams> openStreams(const ProcessOptions& options) {
  ChildStreams streams;
  streams.devNull.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
  streams.wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!streams.devNull || !streams.wake || !moveAboveStandardStreams(streams.devNull)) {
    return fail(errnoText(errno));
  }
  if (auto piped = process_parts::openCapturePipes(options, streams, makePipe); !piped) {
    return fail(piped.error());
  }
  return streams;
}

}  // namespace

// Shared by the Process and its detached monitor thread, so that state outlives whichever of the
// two ends first.
struct Process::Impl {
  std::shared_ptr<Shared> shared;
};

Result<std::unique_ptr<Process>> Process::start(ProcessOptions options) {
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

  auto streams = openStreams(options);
  if (!streams) return fail(streams.error().wrap("cannot start " + name));
  Fd& devNull = streams->devNull;
  Fd& outRead = streams->outRead;
  Fd& outWrite = streams->outWrite;
  Fd& errRead = streams->errRead;
  Fd& errWrite = streams->errWrite;
  auto s = std::make_shared<Shared>();
  // The kept stderr tail is never smaller than kMinStderrTail, whatever the caller asks for.
  s->tailLimit = std::max(options.stderrTailBytes, kMinStderrTail);

  // These pointers refer to the strings inside `options`, which this call holds by value, so they
  // stay valid while the spawn runs.
  std::vector<char*> argv;
  argv.reserve(options.argv.size() + 1);
  for (std::string& arg : options.argv) argv.push_back(arg.data());
  argv.push_back(nullptr);

  ChildSetup setup;
  setup.path = program->c_str();
  setup.argv = argv.data();
  setup.workDir = options.workDir.empty() ? nullptr : options.workDir.c_str();
  setup.stdinFd = devNull.get();
  // A stream that is not captured goes to /dev/null.
  setup.stdoutFd = outWrite ? outWrite.get() : devNull.get();
  setup.stderrFd = errWrite ? errWrite.get() : devNull.get();

  pid_t pid = -1;
  try {
    pid = options.killWithParent ? process_linux::spawnDeathBound(setup)
                                 : process_linux::spawnOrdinary(setup);
  } catch (const std::exception& e) {  // the spawner thread could not be created
    return fail("cannot start " + name + ": " + e.what());
  }
  // A negative result is a negated errno. ENOENT maps to kNotFound, so a missing program reads the
  // same as one not found on PATH.
  if (pid < 0) {
    const int err = static_cast<int>(-pid);
    return fail("cannot start " + name + ": " + errnoText(err),
                err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kGeneric);
  }
  // The parent's copies of the write ends must be closed. Otherwise the monitor's reads would
  // never see end of file after the child exits.
  outWrite = Fd();
  errWrite = Fd();

  s->pid = pid;
  // This is -1 where the kernel offers no pidfd. Close-on-exec keeps it out of later children.
  s->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (s->pidfd >= 0) ::fcntl(s->pidfd, F_SETFD, FD_CLOEXEC);
  s->wakeFd = streams->wake.release();

  try {
    // If the thread cannot be created, the child's whole process group is killed and reaped, so no
    // orphan or zombie remains. The read ends are still owned here and close on return.
    std::thread(monitor, s, outRead.get(), errRead.get()).detach();
  } catch (const std::exception& e) {
    ::kill(-pid, SIGKILL);
    reap(pid);
    return fail("cannot start " + name + ": " + e.what());
  }
  // Ownership passes only once the thread exists, so the failure path above still closes them.
  outRead.release();  // the monitor owns the read ends now
  errRead.release();

  auto impl = std::make_unique<Impl>();
  impl->shared = std::move(s);
  return std::unique_ptr<Process>(new Process(std::move(impl)));
}

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Neither waits for nor kills the child. It marks the shared state abandoned and bumps the eventfd
// counter so the monitor notices.
Process::~Process() {
  Shared& s = *impl_->shared;
  s.abandoned = true;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(s.wakeFd, &one, sizeof one);
}

int Process::pid() const {
  return impl_->shared->pid;
}

// The finished flag is set by the monitor only after output is collected; asking childEnded
// directly reports an exit even before that.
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

// A negative timeout becomes an immediate check. If the wait times out but the child has already
// ended, this waits on without a limit for the monitor to finish collecting output.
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

// The negative pid signals the child's whole process group, which the spawn created. Nothing is
// sent when `lost` is set.
void Process::interrupt() {
  const Shared& s = *impl_->shared;
  if (!s.lost) ::kill(-s.pid, SIGINT);
}

void Process::kill() {
  const Shared& s = *impl_->shared;
  if (!s.lost) ::kill(-s.pid, SIGKILL);
}

// This returns a copy taken under the lock, because the monitor appends to it concurrently.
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

// Each of 0–2 that is closed gets /dev/null, so later pipes and files can never take a standard
// stream's number. A failed open leaves that number closed.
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

}  // namespace quillnet
