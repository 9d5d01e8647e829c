/*
 * Ends the core an earlier run recorded, but only when the record names one of our own core
 * executables. It then clears the record in every case except when there is no record at all.
 */
#include "app/leftover_core.h"

#include "tunnel/core_record.h"
#include "util/files.h"
#include "util/log.h"
#include "util/process.h"

namespace quillnet {

bool endLeftoverCore(const std::string& dataDir, std::chrono::milliseconds grace) {
  return endLeftoverCore(dataDir, executableDir(), grace);
}

bool endLeftoverCore(const std::string& dataDir, const std::filesystem::path& programDir,
                     std::chrono::milliseconds grace) {
  auto record = loadCoreRecord(dataDir);
  // No record means nothing to end and nothing to clear.
  if (!record && record.error().is(ErrorKind::kNotFound)) return false;
  // Stays false when the path is not one of ours: that is no failure.
  Result<bool> ended = false;
  if (!record) {
    ended = fail(record.error());
  } else if (!isOwnCorePath(record->path, dataDir, programDir)) {
    logLine("The core record names " + record->path + ", which is none of our cores: left alone");
  } else {
    ended = endProcessRunning(record->pid, record->path, grace);
  }
  // Whatever the outcome, the record has served: the next core this run starts writes its own.
  clearCoreRecord(dataDir);
  if (!ended) {
    logLine("Failed to end the core left by an earlier run: " + ended.error().message());
    return false;
  }
  return *ended;
}

}  // namespace quillnet
