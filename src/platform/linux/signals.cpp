#include "platform/signals.h"

#include <csignal>
#include <ctime>

#include <pthread.h>

namespace quillnet {
namespace {
sigset_t quitSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void installQuitSignals() {
  // Blocked in every thread (the mask is inherited), so only sigtimedwait below takes them.
  sigset_t set = quitSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A peer closing a socket while we write must not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
}

bool waitQuitSignal(std::chrono::milliseconds timeout) {
  sigset_t set = quitSet();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(secs.count());
  ts.tv_nsec = static_cast<long>(std::chrono::nanoseconds(timeout - secs).count());
  return sigtimedwait(&set, nullptr, &ts) > 0;
}

}  // namespace quillnet
