#pragma once
// The desktop around the program: the app window that shows the control page, the tray
// helper that keeps an icon while the program runs, and handing a web address to the
// user's default browser. One implementation per platform; makeDesktop() picks the one of
// this build.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace quillnet {

// How often the tray helper asks the control page whether the program is still there.
inline constexpr std::chrono::milliseconds kDefaultTrayProbeInterval{3000};

class Desktop {
 public:
  virtual ~Desktop() = default;

  // Opens the control page at `address` ("http://127.0.0.1:PORT/?k=KEY") in a browser window of
  // its own where one is available, otherwise in the default browser. Best effort: nothing
  // is waited for and no failure is reported. The address must not reach a command line
  // other accounts can read (Linux starts the browser on a private launch page instead).
  virtual void openBrowserWindow(const std::string& address) = 0;

  // Starts the tray helper for the page at `pageAddress` (the same address with its key).
  // The returned function ends the
  // helper; it is safe to call more than once, and does nothing where no helper runs.
  virtual std::function<void()> startTrayHelper(const std::string& pageAddress) = 0;

  // Hands `url` to the default browser. Only absolute http:// and https:// addresses are
  // ever passed on (see isWebUrl); returns whether the opener was started.
  virtual bool openUrl(const std::string& url) = 0;
};

// The implementation of this build (Windows or Linux). `dataDir` is the program's private
// data folder (Linux writes the window's launch page there); `trayProbeInterval` is the tray
// helper's probe period; platforms without a tray helper ignore it.
std::unique_ptr<Desktop> makeDesktop(
    const std::filesystem::path& dataDir,
    std::chrono::milliseconds trayProbeInterval = kDefaultTrayProbeInterval);

}  // namespace quillnet
