#pragma once
// What the Windows uninstaller asks of the installed program before it removes the files:
// "quillnet.exe --uninstall-cleanup" ends a running instance of the user's data folder,
// switches the system proxy off when it still points at us, removes the start at log-in
// and exits. The data folder itself is the user's and stays. The uninstaller keeps no copy
// of this logic: what counts as "our proxy" or "our autostart entry" is decided here only.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/autostart.h"
#include "platform/system_proxy.h"
#include "util/error.h"

namespace quillnet {

inline constexpr std::string_view kUninstallCleanupArgument = "--uninstall-cleanup";

// How long a running instance gets to end once asked to quit: it takes the proxy back and
// stops its core first.
inline constexpr std::chrono::milliseconds kUninstallQuitWait{30000};

// True when the arguments (the program's own name excluded) ask for the clean-up run.
bool wantsUninstallCleanup(const std::vector<std::string>& args);

struct UninstallCleanup {
  std::string dataDir;
  SystemProxy* proxy = nullptr;
  Autostart* autostart = nullptr;
  int proxyPort = 0;  // the local proxy port the program points the system proxy at
  std::chrono::milliseconds quitWait = kUninstallQuitWait;
  std::chrono::milliseconds requestTimeout{5000};  // each request to the running instance
};

// Asks the instance that "ui_url.txt" names to quit, as the page's quit button does (its
// key, then the CSRF token its state reply names). True when it accepted.
bool askRunningInstanceToQuit(const std::string& dataDir, std::chrono::milliseconds timeout);

// Ends the running instance (when there is one) and waits for its instance lock; then
// switches off a system proxy that names exactly 127.0.0.1:proxyPort and removes the start
// at log-in. An error, with nothing changed, when an instance still runs after `quitWait`:
// its executable cannot be removed while it runs. A data folder that does not exist is
// not made.
Status runUninstallCleanup(const UninstallCleanup& cleanup);

}  // namespace quillnet
