#include "platform/windows_desktop.h"

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/web_url.h"
#include "util/page_address.h"
#include "util/process.h"

namespace quillnet {
namespace {

// How long the stop function waits for the killed helper to be gone.
constexpr std::chrono::milliseconds kTrayStopWait{5000};

// Starts a program and lets it go: its Process object detaches and reaps it.
bool startDetached(std::vector<std::string> argv, bool hidden) {
  ProcessOptions options;
  options.argv = std::move(argv);
  options.hidden = hidden;
  return Process::start(std::move(options)).has_value();
}

bool openWithProtocolHandler(const std::string& target) {
  return startDetached({"rundll32", "url.dll,FileProtocolHandler", target}, false);
}

// The running helper, shared by all copies of the stop function.
struct TrayHelper {
  std::mutex mutex;
  std::unique_ptr<Process> process;

  void stop() {
    std::lock_guard lock(mutex);
    if (!process) return;
    if (process->running()) process->kill();
    process->waitFor(kTrayStopWait);
    process.reset();
  }
};

}  // namespace

std::string powershellQuote(std::string_view text) {
  std::string out = "'";
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\'') {
      out += "''";
      continue;
    }
    // U+2018..U+201B are E2 80 98..9B in UTF-8.
    if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < text.size() &&
        static_cast<unsigned char>(text[i + 1]) == 0x80) {
      const auto third = static_cast<unsigned char>(text[i + 2]);
      if (third >= 0x98 && third <= 0x9B) {
        const std::string_view quote = text.substr(i, 3);
        out += quote;
        out += quote;
        i += 2;
        continue;
      }
    }
    out += c;
  }
  out += "'";
  return out;
}

std::string buildTrayScript(std::string_view pageAddress, std::chrono::milliseconds probeInterval) {
  if (probeInterval.count() <= 0) probeInterval = kDefaultTrayProbeInterval;
  // The icon opens the whole address (the browser gets the key's cookie from it); the probe
  // talks to the server's base and presents the key in its header.
  const std::string page = powershellQuote(pageAddress);
  const PageAddress address = splitPageAddress(pageAddress);
  const std::string probe = address.base + "/api/state";
  const std::string keyHeader =
      "@{ " + powershellQuote(kAccessKeyHeader) + " = " + powershellQuote(address.key) + " }";

  // Only single-quoted literals: the script travels as one command-line argument, and
  // double quotes would have to survive two layers of Windows argument parsing.
  // The probe failing for any reason means the program has gone, so the icon goes too.
  std::string s;
  s += "Add-Type -AssemblyName System.Windows.Forms\n";
  s += "Add-Type -AssemblyName System.Drawing\n";
  s += "$ProgressPreference = 'SilentlyContinue'\n";
  s += "$icon = New-Object System.Windows.Forms.NotifyIcon\n";
  s += "$icon.Icon = [System.Drawing.SystemIcons]::Shield\n";
  s += "$icon.Text = 'Quillnet'\n";
  s += "$menu = New-Object System.Windows.Forms.ContextMenuStrip\n";
  s += "$openItem = $menu.Items.Add('Open Quillnet')\n";
  s += "$openItem.add_Click({ Start-Process " + page + " })\n";
  s += "$quitItem = $menu.Items.Add('Quit')\n";
  s += "$quitItem.add_Click({ $icon.Visible = $false; [System.Windows.Forms.Application]::Exit() "
       "})\n";
  s += "$icon.ContextMenuStrip = $menu\n";
  s += "$icon.add_DoubleClick({ Start-Process " + page + " })\n";
  s += "$icon.Visible = $true\n";
  s += "$timer = New-Object System.Windows.Forms.Timer\n";
  s += "$timer.Interval = " + std::to_string(probeInterval.count()) + "\n";
  s += "$timer.add_Tick({\n";
  s += "  try {\n";
  s += "    Invoke-WebRequest -UseBasicParsing -TimeoutSec 2 -Headers " + keyHeader + " -Uri " +
       powershellQuote(probe) + " | Out-Null\n";
  s += "  } catch {\n";
  s += "    $timer.Stop()\n";
  s += "    $icon.Visible = $false\n";
  s += "    [System.Windows.Forms.Application]::Exit()\n";
  s += "  }\n";
  s += "})\n";
  s += "$timer.Start()\n";
  s += "[System.Windows.Forms.Application]::Run()\n";
  return s;
}

void WindowsDesktop::openBrowserWindow(const std::string& address) {
  // Whether a window actually appears is never checked: the first browser that starts
  // ends the attempt.
  // The keyed address goes on the command line as it is: on Windows a user who is not an
  // administrator cannot read the command lines of another user's processes (on Linux
  // anyone can, so the Linux window starts from a private launch file instead). The tray
  // helper's script carries the address for the same reason.
  for (const char* browser : {"msedge", "chrome"}) {
    const auto path = findExecutable(browser);
    if (path && startDetached({*path, "--app=" + address}, false)) return;
  }
  openWithProtocolHandler(address);
}

std::function<void()> WindowsDesktop::startTrayHelper(const std::string& pageAddress) {
  ProcessOptions options;
  options.argv = {"powershell", "-NoProfile", "-WindowStyle",
                  "Hidden",     "-Command",   buildTrayScript(pageAddress, trayProbeInterval_)};
  options.hidden = true;
  auto started = Process::start(std::move(options));
  if (!started) return [] {};
  auto helper = std::make_shared<TrayHelper>();
  helper->process = std::move(*started);
  return [helper] { helper->stop(); };
}

bool WindowsDesktop::openUrl(const std::string& url) {
  if (!isWebUrl(url)) return false;
  return openWithProtocolHandler(url);
}

}  // namespace quillnet
