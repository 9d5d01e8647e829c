#include "service/state_file.h"

#include <filesystem>
#include <system_error>

#include "core/local_ports.h"
#include "util/files.h"
#include "util/log.h"

namespace quillnet {

namespace fs = std::filesystem;

namespace {
constexpr size_t kMaxStateBytes = 16 * 1024 * 1024;
}  // namespace

savedState loadStateFile(const std::string& dataDir) {
  auto text = readFile(fs::path(dataDir) / kStateFile, kMaxStateBytes);
  return text ? decodeSavedState(*text) : savedState{};
}

savedState loadStateFileKeepingBad(const std::string& dataDir) {
  const fs::path file = fs::path(dataDir) / kStateFile;
  auto text = readFile(file, kMaxStateBytes);
  if (text) {
    if (auto saved = tryDecodeSavedState(*text)) return *saved;
  } else if (text.error().is(ErrorKind::kNotFound)) {
    return {};  // a first start: nothing to keep
  } else {
    // Unreadable (no access, not a regular file, too large): the next save would replace
    // it just the same.
    logLine(std::string(kStateFile) + ": " + text.error().message());
  }
  fs::path bad = file;
  bad += ".bad";
  std::error_code ec;
  fs::remove(bad, ec);  // an older one: the newest bad file is the one worth having
  fs::rename(file, bad, ec);
  if (ec) {
    logLine(std::string(kStateFile) + " holds no settings and could not be kept as " +
            bad.filename().string() + ": " + ec.message() + "; the defaults apply");
  } else {
    logLine(std::string(kStateFile) + " holds no settings: kept as " + bad.filename().string() +
            "; the defaults apply");
  }
  return {};
}

Status saveStateFile(const std::string& dataDir, const savedState& saved) {
  return saveStateText(dataDir, encodeSavedState(saved));
}

Status saveStateText(const std::string& dataDir, const std::string& text) {
  // Replaced through a temporary file so that a crash mid-save cannot lose the settings.
  return writeFileAtomic(fs::path(dataDir) / kStateFile, text);
}

}  // namespace quillnet
