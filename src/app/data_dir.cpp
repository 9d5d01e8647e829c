#include "app/data_dir.h"

#include <filesystem>

#include "core/local_ports.h"
#include "util/files.h"
#include "util/log.h"
#include "util/strings.h"

namespace quillnet {

namespace fs = std::filesystem;

std::string appDataDir(const EnvLookup& env) {
  auto get = [&](const char* name) -> std::string {
    auto v = env(name);
    return v ? *v : std::string();
  };
  if (std::string local = get("LOCALAPPDATA"); !local.empty()) {
    return (fs::path(local) / "Quillnet").string();
  }
  if (std::string xdg = get("XDG_DATA_HOME"); !xdg.empty() && fs::path(xdg).is_absolute()) {
    return (fs::path(xdg) / "quillnet").string();
  }
  std::string home = get("HOME");
  if (home.empty()) home = get("USERPROFILE");  // Windows keeps the home directory there
  if (!home.empty()) return (fs::path(home) / ".local" / "share" / "quillnet").string();
  return ".";
}

void saveUIURL(const std::string& dataDir, const std::string& url) {
  // Made afresh at every start and removed at the end: a power cut that loses it loses
  // nothing the next start does not write again, so the start does not wait for a flush.
  if (auto st = writeFileAtomic(fs::path(dataDir) / kUiUrlFile, url, Durability::kReplaceOnly);
      !st) {
    logLine("Failed to save the page's address: " + st.error().message());
  }
}

void clearUIURL(const std::string& dataDir, const std::string& ownUrl) {
  if (readUIURL(dataDir) != trimSpace(ownUrl)) return;
  if (auto st = removeFile(fs::path(dataDir) / kUiUrlFile); !st) {
    logLine("Failed to remove the page's address: " + st.error().message());
  }
}

std::string readUIURL(const std::string& dataDir) {
  auto text = readFile(fs::path(dataDir) / kUiUrlFile, 4096);
  if (!text) return {};
  return std::string(trimSpace(*text));
}

}  // namespace quillnet
