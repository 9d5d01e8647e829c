#include "util/instance_lock.h"

#include <algorithm>
#include <thread>
#include <utility>

#ifdef _WIN32
#include "util/instance_lock_windows.inc"
#else

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace quillnet {

Result<InstanceLock> InstanceLock::tryAcquire(const std::filesystem::path& dataDir) {
  const std::filesystem::path file = dataDir / kInstanceLockFile;
  // Close-on-exec: a child started later (the core, a self-update's new program) must not
  // carry the lock on after we end.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return fail("open " + file.string() + ": " + std::generic_category().message(errno));
  }
  // flock() locks belong to the open file description, so a second open() in this same
  // process conflicts with the first, as another process's would.
  int rc = 0;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return InstanceLock(fd);
  const int err = errno;
  ::close(fd);
  if (err == EWOULDBLOCK) return InstanceLock();
  return fail("lock " + file.string() + ": " + std::generic_category().message(err));
}

void InstanceLock::release() {
  if (native_ == kNone) return;
  ::close(static_cast<int>(native_));  // closing the descriptor lets go of the lock
  native_ = kNone;
}

}  // namespace quillnet

#endif  // _WIN32

namespace quillnet {

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : native_(std::exchange(other.native_, kNone)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    release();
    native_ = std::exchange(other.native_, kNone);
  }
  return *this;
}

Result<InstanceLock> InstanceLock::acquire(const std::filesystem::path& dataDir,
                                           std::chrono::milliseconds wait,
                                           std::chrono::milliseconds retry) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto lock = tryAcquire(dataDir);
    if (!lock || lock->held()) return lock;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return lock;
    // The holder gives no signal when it ends; looking again soon is all there is.
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(retry, deadline - now));
  }
}

}  // namespace quillnet
