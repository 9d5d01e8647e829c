#include "app/leftover_core.h"

#include "tunnel/core_record.h"
#include "util/log.h"
#include "util/process.h"

namespace quillnet {

bool endLeftoverCore(const std::string& dataDir, std::chrono::milliseconds grace) {
  auto record = loadCoreRecord(dataDir);
  if (!record && record.error().is(ErrorKind::kNotFound)) return false;
  Result<bool> ended = record ? endProcessRunning(record->pid, record->path, grace)
                              : Result<bool>(fail(record.error()));
  // Whatever the outcome, the record has served: the next core this run starts writes its own.
  clearCoreRecord(dataDir);
  if (!ended) {
    logLine("Failed to end the core left by an earlier run: " + ended.error().message());
    return false;
  }
  return *ended;
}

}  // namespace quillnet
