#pragma once
// Self-update: the check (on demand and every few hours), the note it leaves for the page,
// and the install with its restart.

#include <atomic>

#include "app/app_context.h"
#include "app/connection_flow.h"
#include "app/quit_signal.h"

namespace quillnet {

class UpdateFlow {
 public:
  // `connection` and `quit` must outlive this object.
  UpdateFlow(AppContext ctx, ConnectionFlow& connection, QuitSignal& quit);
  UpdateFlow(const UpdateFlow&) = delete;
  UpdateFlow& operator=(const UpdateFlow&) = delete;

  // Asks the service for a newer version and stores the answer with its note; an automatic
  // check with automatic installs on then installs it.
  void checkAndMaybeInstall(bool automatic);
  // Stops the core, installs the offered version and asks the program to quit so that the
  // new one takes over; on failure reconnects a tunnel that ran. One install at a time: a
  // call while one runs (or after one succeeded) only says so in the note.
  void installUpdate();
  // installUpdate in the background; returns at once.
  void startInstallUpdate();
  // checkAndMaybeInstall(true) after `settings.intervals.updateFirst`, then each time
  // `updateEvery` has passed since the previous check ended.
  void startUpdateLoop();

 private:
  // Takes the one-install-at-a-time claim; false when it is taken.
  bool claimUpdate();
  void runInstall();

  const AppContext ctx_;
  ConnectionFlow& connection_;
  QuitSignal& quit_;
  // Held from the start of an install until it fails; kept after a success, while the
  // program waits to quit.
  std::atomic<bool> updateBusy_{false};
};

}  // namespace quillnet
