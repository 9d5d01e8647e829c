/*
 * Turns console control events into a shared flag that waitQuitSignal polls. Ctrl+C, Ctrl+Break,
 * close, shutdown and logoff all count as a quit request.
 */
#include "platform/signals.h"

#include <atomic>
#include <thread>

#include <windows.h>

namespace quillnet {
namespace {
std::atomic<bool> gQuit{false};

BOOL WINAPI onConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
    case CTRL_LOGOFF_EVENT:
      gQuit.store(true);
      gQuit.notify_all();
      // Returning TRUE stops the next handler in the chain from ending the process.
      return TRUE;
    default:
      return FALSE;
  }
}
}  // namespace

void installQuitSignals() {
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

bool waitQuitSignal(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!gQuit.load()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Clears the flag, so one event answers one wait.
  return gQuit.exchange(false);
}

}  // namespace quillnet
