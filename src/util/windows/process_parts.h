#pragma once
// The pieces of a child's life on Windows, shared by the files that start and own children
// (process.cpp), collect their output (process_output.cpp) and end leftover processes
// (other_processes.cpp). For those files only.
//
// A child starts suspended from CreateProcessW, goes into a job object (so kill() ends
// whatever it started, and with killWithParent the job dies with our last handle to it),
// then runs. Each captured stream is read by a thread of its own; a grandchild that keeps
// a pipe open is cut off after a short grace once the child itself has ended.

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "util/process_parts.h"
#include "util/unique_handle.h"

namespace quillnet::process_windows {

using process_parts::kMinStderrTail;

// Exit code given to a process ended by kill(): the 128 + SIGKILL that Linux reports.
inline constexpr UINT kKilledExitCode = 128 + 9;

std::wstring toWide(std::string_view utf8);
std::string toUtf8(std::wstring_view wide);
std::string windowsErrorText(DWORD code);

struct HandleTraits {
  using Value = HANDLE;
  static HANDLE empty() noexcept { return nullptr; }
  static bool valid(HANDLE h) noexcept { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static bool close(HANDLE h) noexcept { return ::CloseHandle(h) != FALSE; }
};
using OwnedHandle = UniqueHandle<HandleTraits>;

// Closes `handle` if it holds one and empties it.
inline void closeHandle(HANDLE& handle) {
  if (HandleTraits::valid(handle)) ::CloseHandle(handle);
  handle = nullptr;
}

// One captured stream: a pipe and the thread that reads it.
struct Reader {
  HANDLE pipe = nullptr;
  std::thread worker;
  std::atomic<HANDLE> osThread{nullptr};  // the worker's own handle, for cancelling a read
  std::atomic<bool> stop{false};
  bool done = false;  // under Shared::mu
  std::string data;   // the worker's until it is joined
};

// Everything the readers and a background reaper touch; shared with the Process object.
struct Shared {
  HANDLE process = nullptr;
  HANDLE job = nullptr;  // nullptr when the child could not be placed in one
  DWORD pid = 0;
  size_t tailLimit = kMinStderrTail;
  Reader out;
  Reader err;

  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  int exitCode = -1;
  std::string outText;
  std::string errTail;

  std::mutex finishMu;  // one finish() at a time; later callers find it done

  Shared() = default;
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  ~Shared();
};

// Reads `r`'s pipe until it ends or is stopped (keeping only the tail when `keepTail`).
void readLoop(Shared* s, Reader* r, bool keepTail);
// Collects the output once the child has ended: the readers get a short grace for what
// is still in the pipes, then any read a grandchild keeps waiting is cancelled.
void finish(Shared& s);

}  // namespace quillnet::process_windows
