#pragma once
// At start-up: a core that an earlier run left running, because that run was killed and
// the core's parent-death signal was lost (tunnel/core_record.h), still holds the local
// ports and would make every connect fail. It is ended before anything starts a core.

#include <chrono>
#include <filesystem>
#include <string>

namespace quillnet {

inline constexpr std::chrono::milliseconds kLeftoverCoreGrace{1500};

// Ends the core that "core.pid" names when that process still runs the recorded
// executable (a process that has since taken over the pid is left alone) and that
// executable is one of our own cores, in the data directory or beside our program
// (`programDir`; the running program's folder in the first form), then removes the
// record. True when a core was ended. Failures go to standard error.
bool endLeftoverCore(const std::string& dataDir,
                     std::chrono::milliseconds grace = kLeftoverCoreGrace);
bool endLeftoverCore(const std::string& dataDir, const std::filesystem::path& programDir,
                     std::chrono::milliseconds grace = kLeftoverCoreGrace);

}  // namespace quillnet
