#pragma once
// The Linux desktop: a Chromium-family browser in app mode for the window, xdg-open for
// the default browser, and no tray helper.

#include <functional>
#include <string>

#include "platform/desktop.h"

namespace quillnet {

class LinuxDesktop : public Desktop {
 public:
  void openBrowserWindow(const std::string& address) override;
  std::function<void()> startTrayHelper(const std::string& pageAddress) override;
  bool openUrl(const std::string& url) override;
};

}  // namespace quillnet
