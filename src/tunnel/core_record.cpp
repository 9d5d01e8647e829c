/*
 * Saves, loads and removes the JSON record of the running core's pid and executable path in the
 * data directory, and decides whether a path names one of our own core executables. Every path is
 * put through coreRecordPath before it is compared, so a record saved in that form matches what
 * ownCorePaths builds. isOwnCorePath falls back to comparing file identity.
 */
#include "tunnel/core_record.h"

#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "tunnel/provisioning_local.h"
#include "util/core_names.h"
#include "util/files.h"
#include "util/json.h"
#include "util/log.h"

namespace quillnet {

namespace fs = std::filesystem;

namespace {
// Size limit passed to readFile for the record.
constexpr size_t kMaxRecordBytes = 64 * 1024;

fs::path recordFile(const std::string& dataDir) {
  return fs::path(dataDir) / kCoreRecordFile;
}
}  // namespace

Status saveCoreRecord(const std::string& dataDir, const CoreRecord& record) {
  OrderedJson doc = OrderedJson::object();
  doc["pid"] = record.pid;
  doc["path"] = record.path;
  return writeFileAtomic(recordFile(dataDir), encodeJson(doc));
}

Result<CoreRecord> loadCoreRecord(const std::string& dataDir) {
  auto text = readFile(recordFile(dataDir), kMaxRecordBytes);
  if (!text) return fail(text.error());
  auto doc = parseJson(*text);
  if (!doc) return fail(doc.error().wrap(kCoreRecordFile));
  CoreRecord record;
  // Both keys must be present, the pid positive and the path non-empty; for example
  // {"pid":0,"path":"/x"} fails as kMalformed.
  if (!readInt(*doc, "pid", record.pid) || !readString(*doc, "path", record.path) ||
      record.pid <= 0 || record.path.empty()) {
    return fail(std::string(kCoreRecordFile) + ": no pid and path", ErrorKind::kMalformed);
  }
  return record;
}

void clearCoreRecord(const std::string& dataDir) {
  if (auto st = removeFile(recordFile(dataDir)); !st) {
    logLine("Failed to remove the core record: " + st.error().message());
  }
}

std::string coreRecordPath(const std::string& binary) {
  std::error_code ec;
  fs::path absolute = fs::absolute(binary, ec);
  // If absolute fails, the input comes back unchanged; if only weakly_canonical fails, the
  // absolute form is kept.
  if (ec) return binary;
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  return (ec ? absolute : resolved).string();
}

std::vector<std::string> ownCorePaths(const std::string& dataDir, const fs::path& programDir) {
  std::vector<std::string> paths;
  // Two directories times two cores give four paths; an empty directory is skipped, so an unknown
  // programDir gives two.
  for (const fs::path& dir : {fs::path(dataDir), programDir}) {
    if (dir.empty()) continue;
    for (std::string_view core : {kSingboxExecutable, kXrayExecutable}) {
      paths.push_back(coreRecordPath((dir / coreExecutableName(core)).string()));
    }
  }
  return paths;
}

bool isOwnCorePath(const std::string& path, const std::string& dataDir,
                   const fs::path& programDir) {
  // An empty path never matches, whatever it would resolve to.
  if (path.empty()) return false;
  const std::string resolved = coreRecordPath(path);
  for (const std::string& own : ownCorePaths(dataDir, programDir)) {
    if (resolved == own) return true;
    // The same file under another spelling (letter case on Windows).
    std::error_code ec;
    // The !ec check keeps a comparison that failed, for example on a missing file, from counting
    // as a match.
    if (fs::equivalent(resolved, own, ec) && !ec) return true;
  }
  return false;
}

}  // namespace quillnet
