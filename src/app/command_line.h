#pragma once
// The arguments a start can carry: "--autostart" (written by the autostart entry) and
// "quillnet://" deep links. The uninstaller's "--uninstall-cleanup" is not a start: main
// runs app/uninstall_cleanup.h's clean-up instead.

#include <string>
#include <vector>

#include "app/app_state.h"
#include "util/settings.h"

namespace quillnet {

// Applies the arguments (the program's own name excluded) in order; returns whether the run
// is marked auto-connect. A deep link with a usable token saves it at once.
bool applyCommandLine(AppState& state, const Settings& settings,
                      const std::vector<std::string>& args);

}  // namespace quillnet
