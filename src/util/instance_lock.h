#pragma once
// The mark of the one running instance of a data folder: an operating-system lock held for
// the life of the process. The system lets go of it when the process ends, however it
// ends, so a crashed run never leaves a stale lock behind (unlike a marker file).
//
// Linux: an exclusive flock() on "instance.lock" in the data folder. Windows: a named
// mutex in the session's "Local\" namespace whose name is derived from the data folder's
// path. Neither is inherited by child processes (the core, the tray helper, the program a
// self-update starts), so a child that outlives us cannot keep the lock.

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "util/error.h"

namespace quillnet {

inline constexpr const char* kInstanceLockFile = "instance.lock";

class InstanceLock {
 public:
  InstanceLock() = default;  // holds nothing
  ~InstanceLock() { release(); }
  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // One attempt. The result holds the lock (held()) or, when another holder has it, holds
  // nothing; an error only when the lock cannot be made at all (an unwritable folder).
  // A second attempt in the same process fails too while the first one holds it.
  static Result<InstanceLock> tryAcquire(const std::filesystem::path& dataDir);
  // Attempts until the lock is taken or `wait` has passed, every `retry`.
  static Result<InstanceLock> acquire(
      const std::filesystem::path& dataDir, std::chrono::milliseconds wait,
      std::chrono::milliseconds retry = std::chrono::milliseconds(50));

  bool held() const { return native_ != kNone; }
  void release();

 private:
  static constexpr std::intptr_t kNone = -1;
  explicit InstanceLock(std::intptr_t native) : native_(native) {}
  // The descriptor on Linux, the mutex handle on Windows.
  std::intptr_t native_ = kNone;
};

}  // namespace quillnet
