#pragma once
// "core.pid" in the data directory names the core process for as long as it runs.
//
// The parent-death signal that ends a core together with a killed client is dropped by the
// kernel when the core's executable carries file capabilities (how a Linux user lets the
// core create a TUN interface without root). Such a core outlives the client and keeps the
// local ports; the next start finds it through this record and ends it.

#include <filesystem>
#include <string>
#include <vector>

#include "core/local_ports.h"
#include "util/error.h"

namespace quillnet {

struct CoreRecord {
  int pid = 0;
  std::string path;  // the executable, absolute and without symbolic links
};

// Writes the record (owner-only, replaced atomically).
Status saveCoreRecord(const std::string& dataDir, const CoreRecord& record);
// The saved record: kNotFound when there is none, kMalformed when it cannot be read as one.
Result<CoreRecord> loadCoreRecord(const std::string& dataDir);
// Removes the record; a missing one is fine.
void clearCoreRecord(const std::string& dataDir);

// `binary` as the record keeps it: absolute, symbolic links resolved as far as they exist.
std::string coreRecordPath(const std::string& binary);

// The executables a core of ours runs from, as coreRecordPath gives them: "sing-box" and
// "xray" (with ".exe" on Windows) in the data directory and in `programDir`, the folder of
// our own program (left out when empty).
std::vector<std::string> ownCorePaths(const std::string& dataDir,
                                      const std::filesystem::path& programDir);

// Whether `path` names one of ownCorePaths. The record is a file anyone with a hand in the
// data directory can write: only a process running one of our own cores may be ended on
// its word, never whatever other program of the user it names.
bool isOwnCorePath(const std::string& path, const std::string& dataDir,
                   const std::filesystem::path& programDir);

}  // namespace quillnet
