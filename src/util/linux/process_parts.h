#pragma once
// The pieces of a child's life on Linux, shared by the files that start children
// (process_spawn.cpp, death_bound_spawn.cpp), watch them (process_output.cpp) and own them
// (process.cpp). For those files only.

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "util/error.h"
#include "util/process_parts.h"
#include "util/unique_handle.h"

namespace quillnet::process_linux {

using Fd = UniqueFd;
using process_parts::kMinStderrTail;

std::string errnoText(int err);

// Every descriptor that a child is handed as a standard stream, and the child's error
// pipe, is numbered 3 or above: with 0, 1 or 2 closed in our process a new descriptor
// can land there, and then placing the streams would overwrite one another, or a dup2
// onto its own number would leave it close-on-exec, so the child would start without it.
// Moves `fd` up (close-on-exec) when it is below 3.
bool moveAboveStandardStreams(Fd& fd);

// A pipe whose ends are close-on-exec and numbered 3 or above; the read end does not block.
Result<std::pair<Fd, Fd>> makePipe();

// Whether the child has ended, without reaping it (WNOWAIT): the zombie keeps its pid, and
// with it the process group id, reserved for as long as the Process object exists.
// `lost` is set when the child is no longer ours to wait for (someone reaped it).
bool childEnded(pid_t pid, int* code, bool* lost);
void reap(pid_t pid);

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
  ~Shared();
};

// The monitor thread of one child: reads its pipes (owning `outFd` and `errFd`), notices
// its end, publishes the outcome in `s`, and reaps it once the Process lets go.
void monitor(std::shared_ptr<Shared> s, int outFd, int errFd);

struct ChildSetup {
  const char* path = nullptr;
  char* const* argv = nullptr;
  const char* workDir = nullptr;  // nullptr: inherit
  // Each 3 or above (see moveAboveStandardStreams), so never the number it goes to.
  int stdinFd = -1;
  int stdoutFd = -1;
  int stderrFd = -1;
};

// Starts an ordinary child; its pid, or an errno value (negated) when it could not start.
pid_t spawnOrdinary(const ChildSetup& setup);

// Starts a child that the system ends when this program ends; as spawnOrdinary. Throws
// std::system_error when the thread that forks such children cannot be created.
pid_t spawnDeathBound(const ChildSetup& setup);

}  // namespace quillnet::process_linux
