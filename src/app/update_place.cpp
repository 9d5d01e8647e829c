#include "app/update_place.h"

#include <string_view>
#include <system_error>

#include "util/files.h"
#include "util/process.h"

namespace quillnet {
namespace fs = std::filesystem;

namespace {

// A package's file list has one line per installed path; far below this for ours.
constexpr size_t kMaxListBytes = size_t{4} << 20;

bool listHasLine(std::string_view list, std::string_view wanted) {
  while (!list.empty()) {
    const size_t end = list.find('\n');
    std::string_view line = list.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line == wanted) return true;
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace

std::string selfUpdateRefusal(const ProgramPlace& place, const fs::path& executable) {
  if (place.packageManaged) {
    return "программа установлена пакетом системы, обновите её через менеджер пакетов";
  }
  if (!place.writable) {
    const std::u8string folder = executable.parent_path().u8string();
    return "папка программы недоступна для записи: " + std::string(folder.begin(), folder.end());
  }
  return {};
}

bool listedByPackageManager(const fs::path& executable, std::string_view package) {
  const fs::path exe = executable.lexically_normal();
  if (!exe.is_absolute() || !exe.has_filename()) return false;
  const std::string listName = std::string(package) + ".list";
  for (fs::path root = exe.parent_path();; root = root.parent_path()) {
    const fs::path list = root / "var" / "lib" / "dpkg" / "info" / listName;
    std::error_code ec;
    if (fs::is_regular_file(list, ec)) {
      // The list names the file as it is seen from inside the root (UTF-8: a narrow
      // string of a Windows path would go through the code page and may throw).
      const std::u8string inside = exe.lexically_relative(root).generic_u8string();
      const std::string wanted = "/" + std::string(inside.begin(), inside.end());
      if (auto text = readFile(list, kMaxListBytes); text && listHasLine(*text, wanted)) {
        return true;
      }
    }
    if (root == root.root_path() || !root.has_relative_path()) return false;
  }
}

bool folderAcceptsNewFiles(const fs::path& folder) {
  const fs::path probe = folder / (".quillnet-write-check-" + std::to_string(currentProcessId()));
  // Written as the update's own files are: a new file beside the target, renamed onto it.
  if (!writeFileAtomic(probe, "", Durability::kReplaceOnly)) return false;
  (void)removeFile(probe);
  return true;
}

ProgramPlace probeProgramPlace(const fs::path& executable) {
  ProgramPlace place;
  place.packageManaged = listedByPackageManager(executable);
  // A package-managed program is declined for that reason alone: no file is made.
  if (!place.packageManaged) place.writable = folderAcceptsNewFiles(executable.parent_path());
  return place;
}

}  // namespace quillnet
