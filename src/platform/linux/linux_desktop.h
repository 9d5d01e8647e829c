#pragma once
// The Linux desktop: a Chromium-family browser in app mode for the window, xdg-open for
// the default browser, and no tray helper.
//
// Any account of the machine can read another's command lines (/proc/PID/cmdline), so the
// page's keyed address never goes on one: the window starts from a launch page in the
// private data folder ("open.html", owner-only) that forwards to the keyed address.

#include <filesystem>
#include <functional>
#include <string>

#include "platform/desktop.h"

namespace quillnet {

// The launch page's name in the data folder.
inline constexpr const char* kLaunchPageFile = "open.html";

class LinuxDesktop : public Desktop {
 public:
  // `dataDir`: the program's private data folder, where the launch page is written.
  explicit LinuxDesktop(std::filesystem::path dataDir);

  void openBrowserWindow(const std::string& address) override;
  std::function<void()> startTrayHelper(const std::string& pageAddress) override;
  bool openUrl(const std::string& url) override;

 private:
  std::filesystem::path dataDir_;
};

}  // namespace quillnet
