#include "platform/linux/linux_desktop.h"

#include <utility>
#include <vector>

#include "platform/web_url.h"
#include "util/process.h"

namespace quillnet {
namespace {

// Starts a program and lets it go: its Process object detaches and reaps it.
bool startDetached(std::vector<std::string> argv) {
  ProcessOptions options;
  options.argv = std::move(argv);
  options.hidden = false;
  return Process::start(std::move(options)).has_value();
}

}  // namespace

void LinuxDesktop::openBrowserWindow(const std::string& address) {
  for (const char* browser : {"chromium", "google-chrome", "microsoft-edge"}) {
    const auto path = findExecutable(browser);
    if (path && startDetached({*path, "--app=" + address})) return;
  }
  startDetached({"xdg-open", address});
}

std::function<void()> LinuxDesktop::startTrayHelper(const std::string& /*pageAddress*/) {
  return [] {};
}

bool LinuxDesktop::openUrl(const std::string& url) {
  if (!isWebUrl(url)) return false;
  return startDetached({"xdg-open", url});
}

}  // namespace quillnet
