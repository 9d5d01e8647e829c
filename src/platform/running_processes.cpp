#include "platform/running_processes.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <system_error>
#include <utility>

#include "util/core_names.h"
#include "util/files.h"
#include "util/process.h"
#include "util/strings.h"

namespace quillnet {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 9> kIgnoredNames = {
    "System Idle Process", "System",  "svchost.exe", "conhost.exe", "csrss.exe", "COMM", "COMMAND",
    "kernel_task",         "launchd",
};

// A status file holds a few kilobytes; the uid line comes early.
constexpr size_t kMaxStatusBytes = 64 * 1024;

// The number a text of decimal digits stands for (a /proc entry's process id, a user id);
// nullopt for anything else.
std::optional<uint64_t> decimalNumber(const std::string& name) {
  if (name.empty() || name.size() > 19) return std::nullopt;
  uint64_t id = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    id = id * 10 + static_cast<uint64_t>(c - '0');
  }
  return id;
}

}  // namespace

bool isIgnoredProcessName(std::string_view name) {
  for (std::string_view core : {kSingboxExecutable, kXrayExecutable}) {
    // The cores under either platform's name for them.
    if (name == core ||
        (name.substr(0, core.size()) == core && name.substr(core.size()) == ".exe")) {
      return true;
    }
  }
  return std::find(kIgnoredNames.begin(), kIgnoredNames.end(), name) != kIgnoredNames.end();
}

void ProcessNameList::add(std::string_view name) {
  if (name.empty() || isIgnoredProcessName(name)) return;
  // Lists hold a few hundred names at most: a linear search beats a second container.
  if (std::find(names_.begin(), names_.end(), name) != names_.end()) return;
  names_.emplace_back(name);
}

std::vector<std::string> parseTasklistOutput(std::string_view text) {
  ProcessNameList names;
  for (const auto& raw : splitString(text, '\n')) {
    const std::string_view line = trimSpace(raw);
    // The image name is the first quoted field; a line not in that form is taken whole.
    const size_t end = line.find("\",");
    if (end != std::string_view::npos && end > 0) {
      names.add(trimChars(line.substr(0, end), "\""));
    } else {
      names.add(line);
    }
  }
  return names.take();
}

std::optional<std::vector<std::string>> listProcessesWithTasklist(
    std::chrono::milliseconds timeout) {
  auto r = runCommand({"tasklist", "/fo", "csv", "/nh"}, timeout);
  if (!r || r->exitCode != 0) return std::nullopt;
  return parseTasklistOutput(r->out);
}

std::optional<uint64_t> statusRealUid(std::string_view status) {
  for (const auto& raw : splitString(status, '\n')) {
    std::string_view line = raw;
    if (!line.starts_with("Uid:")) continue;
    line = trimSpace(line.substr(4));
    const size_t end = line.find_first_of(" \t");
    return decimalNumber(std::string(line.substr(0, end)));
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> listProcessesInProc(const fs::path& procRoot,
                                                            uint64_t ownerUid) {
  std::error_code ec;
  fs::directory_iterator it(procRoot, ec);
  if (ec) return std::nullopt;
  std::vector<std::pair<uint64_t, fs::path>> processes;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;  // processes come and go while the folder is read: keep what we have
    if (auto id = decimalNumber(it->path().filename().string())) {
      processes.emplace_back(*id, it->path());
    }
  }
  std::sort(processes.begin(), processes.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  ProcessNameList names;
  for (const auto& [id, dir] : processes) {
    auto status = readFile(dir / "status", kMaxStatusBytes);
    if (!status || statusRealUid(*status) != ownerUid) continue;  // ended, or not the user's
    const fs::path exe = fs::read_symlink(dir / "exe", ec);
    if (ec) continue;  // a kernel thread, or ended since
    std::string name = exe.filename().string();
    // The kernel marks an executable that was deleted or replaced since it started (a
    // program updated while it runs); the program is still the one of that name.
    constexpr std::string_view kDeleted = " (deleted)";
    if (name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
    names.add(name);
  }
  return names.take();
}

}  // namespace quillnet
