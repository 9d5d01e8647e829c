// Starting a child that dies with this program: a vfork-like clone and exec on one
// long-lived thread, with a parent-death signal set in the child (posix_spawn cannot set
// one).

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#if __has_include(<linux/close_range.h>)
#include <linux/close_range.h>
#endif

#include "util/linux/process_parts.h"

extern "C" char** environ;  // NOLINT: the process environment, handed to every child

namespace quillnet::process_linux {

namespace {

// Sanitizer runtimes do not follow a child that shares our memory (their own bookkeeping
// would be changed under the parent's feet), so their builds fork as before.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUILLNET_SPAWN_BY_FORK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define QUILLNET_SPAWN_BY_FORK 1
#endif
#endif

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

#ifndef QUILLNET_SPAWN_BY_FORK
struct ChildStart {
  const ChildSetup* setup;
  int errFd;
  pid_t parent;
};

int childMain(void* arg) {
  const auto* start = static_cast<const ChildStart*>(arg);
  execChild(*start->setup, start->errFd, start->parent);
}
#endif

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
#ifdef QUILLNET_SPAWN_BY_FORK
  const pid_t pid = ::fork();
  if (pid < 0) return -errno;
  if (pid == 0) execChild(setup, errWrite.get(), parent);
#else
  // As posix_spawn does it: the child runs in our memory on a stack of its own, and this
  // thread is held until the child has exec'd or exited. A fork would copy the page tables
  // of the whole program first, which costs more the more memory a large profile takes.
  // The child gets its own copy of the signal handlers (no CLONE_SIGHAND), so resetting
  // them there leaves ours alone; this thread has every signal blocked, so none of our
  // handlers can run in the child before that.
  constexpr size_t kChildStack = 64 * 1024;
  void* stack = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -errno;
  ChildStart start{&setup, errWrite.get(), parent};
  const pid_t pid = ::clone(childMain, static_cast<char*>(stack) + kChildStack,
                            CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
  const int cloneErr = errno;
  ::munmap(stack, kChildStack);
  if (pid < 0) return -cloneErr;
#endif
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
    // started child before it has reset them.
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

}  // namespace

pid_t spawnDeathBound(const ChildSetup& setup) {
  return DeathBoundSpawner::instance().spawn(setup);
}

}  // namespace quillnet::process_linux
