#include "platform/linux/linux_desktop.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "platform/web_url.h"
#include "util/files.h"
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

std::string htmlEscape(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A page that forwards at once to `address`; no script, so nothing but the forward runs.
std::string launchPage(const std::string& address) {
  const std::string a = htmlEscape(address);
  return "<!doctype html><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\">"
         "<meta http-equiv=\"refresh\" content=\"0; url=" +
         a + "\"><title>Quillnet</title><a href=\"" + a + "\">Quillnet</a>\n";
}

}  // namespace

LinuxDesktop::LinuxDesktop(std::filesystem::path dataDir) : dataDir_(std::move(dataDir)) {}

void LinuxDesktop::openBrowserWindow(const std::string& address) {
  // Written 0600 in the 0700 data folder, replaced whole: only the user reads the key there.
  const std::filesystem::path page = dataDir_ / kLaunchPageFile;
  if (auto written = writeFileAtomic(page, launchPage(address)); !written) {
    // Opening the keyed address directly would show the key to every account: no window.
    std::fprintf(stderr, "cannot open the window: %s\n", written.error().message().c_str());
    return;
  }
  const std::string url = fileUrl(page);
  for (const char* browser : {"chromium", "google-chrome", "microsoft-edge"}) {
    const auto path = findExecutable(browser);
    if (path && startDetached({*path, "--app=" + url})) return;
  }
  startDetached({"xdg-open", url});
}

std::function<void()> LinuxDesktop::startTrayHelper(const std::string& /*pageAddress*/) {
  return [] {};
}

bool LinuxDesktop::openUrl(const std::string& url) {
  if (!isWebUrl(url)) return false;
  return startDetached({"xdg-open", url});
}

}  // namespace quillnet
