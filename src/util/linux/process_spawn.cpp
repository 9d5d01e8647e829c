// Starting an ordinary child: posix_spawn with its standard streams placed, every signal
// back to its default, and a process group of its own.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/linux/process_parts.h"

extern "C" char** environ;  // NOLINT: the process environment, handed to every child

namespace quillnet::process_linux {

std::string errnoText(int err) {
  char buf[256];
  // GNU strerror_r: returns the message, which may or may not live in buf.
  return std::string(::strerror_r(err, buf, sizeof buf));
}

bool moveAboveStandardStreams(Fd& fd) {
  if (fd.get() >= 3) return true;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return false;
  fd = Fd(moved);
  return true;
}

Result<std::pair<Fd, Fd>> makePipe() {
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

}  // namespace quillnet::process_linux
