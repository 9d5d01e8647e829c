#pragma once
// The Windows desktop: Edge or Chrome in app mode for the window, a hidden PowerShell
// script for the tray icon, and url.dll's protocol handler for the default browser. It
// only starts commands, so it builds and is tested on every platform.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "platform/desktop.h"

namespace quillnet {

class WindowsDesktop : public Desktop {
 public:
  explicit WindowsDesktop(std::chrono::milliseconds trayProbeInterval = kDefaultTrayProbeInterval)
      : trayProbeInterval_(trayProbeInterval) {}

  void openBrowserWindow(const std::string& address) override;
  std::function<void()> startTrayHelper(const std::string& pageAddress) override;
  bool openUrl(const std::string& url) override;

 private:
  std::chrono::milliseconds trayProbeInterval_;
};

// `text` as a single-quoted PowerShell string literal. PowerShell takes the typographic
// single quotes (U+2018..U+201B) as quote characters too, so those are doubled as well.
std::string powershellQuote(std::string_view text);

// The tray helper's script for the page at `pageAddress` (the address with the access key,
// "http://127.0.0.1:PORT/?k=KEY"): "Open" and a double click open that address, and the
// server's "/api/state" is probed every `probeInterval` (the default when not positive)
// with the key in its header.
std::string buildTrayScript(std::string_view pageAddress, std::chrono::milliseconds probeInterval);

}  // namespace quillnet
