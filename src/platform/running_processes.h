#pragma once
// The names of the programs running on this computer, for the split-tunnel picker: each
// name once, system housekeeping and our own cores left out.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillnet {

// The list of this build (tasklist on Windows, /proc on Linux); nullopt when it cannot
// be read.
std::optional<std::vector<std::string>> listRunningProcesses();

// Windows: "tasklist /fo csv /nh", run hidden. nullopt when it cannot be started, fails or
// runs past `timeout`. Builds everywhere, since it only runs a command.
std::optional<std::vector<std::string>> listProcessesWithTasklist(
    std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Linux: the programs of user `ownerUid` among the numeric folders of `procRoot`, in
// ascending process-id order, each named by the full file name of its executable (the
// "exe" link; "comm" would cut it to 15 bytes, and a split-tunnel rule on the cut name
// would miss the program). A process whose "status" gives another real user id is left
// out, and so is one without a readable "exe": kernel threads (kworker, kthreadd, ...)
// have none, and other users' processes do not let us read it. nullopt when `procRoot`
// cannot be listed; a process that ends while the folder is walked is left out.
std::optional<std::vector<std::string>> listProcessesInProc(const std::filesystem::path& procRoot,
                                                            uint64_t ownerUid);

// The real user id on the "Uid:" line of a /proc "status" file; nullopt without one.
std::optional<uint64_t> statusRealUid(std::string_view status);

// The names in tasklist's CSV output ("name","pid",...), in the order listed, after the
// rules of ProcessNameList. A line without the '",' that ends a quoted first field is
// taken whole.
std::vector<std::string> parseTasklistOutput(std::string_view text);

// Names that are never offered: the system's idle and housekeeping processes, process
// listers' own header words, and our own core executables (the tunnel is not a program
// to route). Compared exactly, letter case included.
bool isIgnoredProcessName(std::string_view name);

// Collects names in the order they come, dropping empty ones, ignored ones and repeats.
class ProcessNameList {
 public:
  void add(std::string_view name);
  std::vector<std::string> take() { return std::move(names_); }

 private:
  std::vector<std::string> names_;
};

}  // namespace quillnet
