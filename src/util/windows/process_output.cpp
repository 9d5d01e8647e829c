// Collecting a Windows child's output: one reader thread per captured stream, cancelled
// after a short grace once the child has ended.

#include <chrono>
#include <vector>

#include "util/windows/process_parts.h"

namespace quillnet::process_windows {

namespace {

using process_parts::trimTail;

constexpr DWORD kReadChunk = 64 * 1024;
constexpr auto kReaderGrace = std::chrono::milliseconds(100);
constexpr auto kCancelRetry = std::chrono::milliseconds(10);

}  // namespace

Shared::~Shared() {
  for (Reader* r : {&out, &err}) {
    if (r->worker.joinable()) r->worker.join();  // only if finish() never ran
    HANDLE thread = r->osThread.exchange(nullptr);
    closeHandle(thread);
    closeHandle(r->pipe);
  }
  // With JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE this ends what the child left behind.
  closeHandle(job);
  closeHandle(process);
}

void readLoop(Shared* s, Reader* r, bool keepTail) {
  HANDLE self = nullptr;
  if (::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &self,
                        0, FALSE, DUPLICATE_SAME_ACCESS)) {
    r->osThread = self;
  }
  std::vector<char> buffer(kReadChunk);
  while (!r->stop.load()) {
    DWORD n = 0;
    // Fails with ERROR_BROKEN_PIPE at end of stream, ERROR_OPERATION_ABORTED when cancelled.
    if (!::ReadFile(r->pipe, buffer.data(), kReadChunk, &n, nullptr) || n == 0) break;
    r->data.append(buffer.data(), n);
    if (keepTail && r->data.size() > 2 * s->tailLimit) trimTail(r->data, s->tailLimit);
  }
  {
    std::lock_guard lock(s->mu);
    r->done = true;
  }
  s->cv.notify_all();
}

void finish(Shared& s) {
  std::lock_guard finishLock(s.finishMu);
  {
    std::lock_guard lock(s.mu);
    if (s.finished) return;
  }
  std::vector<Reader*> readers;
  for (Reader* r : {&s.out, &s.err}) {
    if (r->worker.joinable()) readers.push_back(r);
  }
  auto allDone = [&] {
    for (Reader* r : readers) {
      if (!r->done) return false;
    }
    return true;
  };
  {
    std::unique_lock lock(s.mu);
    s.cv.wait_for(lock, kReaderGrace, allDone);
    while (!allDone()) {
      for (Reader* r : readers) {
        if (r->done) continue;
        r->stop = true;
        // The read may be synchronous (CancelSynchronousIo) or not yet begun (then the
        // stop flag ends the loop); retry until the worker says it is done.
        if (HANDLE thread = r->osThread.load()) ::CancelSynchronousIo(thread);
        ::CancelIoEx(r->pipe, nullptr);
      }
      s.cv.wait_for(lock, kCancelRetry, allDone);
    }
  }
  for (Reader* r : readers) {
    r->worker.join();
    HANDLE thread = r->osThread.exchange(nullptr);
    closeHandle(thread);
    closeHandle(r->pipe);
  }
  trimTail(s.err.data, s.tailLimit);

  DWORD code = 0;
  const int exitCode = ::GetExitCodeProcess(s.process, &code) ? static_cast<int>(code) : -1;
  {
    std::lock_guard lock(s.mu);
    s.outText = std::move(s.out.data);
    s.errTail = std::move(s.err.data);
    s.exitCode = exitCode;
    s.finished = true;
  }
  s.cv.notify_all();
}

}  // namespace quillnet::process_windows
