#include "tunnel/provisioning_local.h"

#include <system_error>

#include "util/build_info.h"
#include "util/files.h"
#include "util/log.h"
#include "util/strings.h"

namespace quillnet {
namespace fs = std::filesystem;

namespace {
// Version files hold a few bytes; anything much larger is not ours.
constexpr size_t kMaxVersionFileBytes = 4096;
}  // namespace

std::string coreExecutableName(std::string_view name) {
  std::string out(name);
  out += kExeSuffix;
  return out;
}

std::optional<std::string> programDirCore(const ProvisionContext& ctx, std::string_view exeName) {
  if (ctx.programDir.empty()) return std::nullopt;
  const fs::path p = ctx.programDir / exeName;
  std::error_code ec;
  const auto st = fs::status(p, ec);
  if (ec || !fs::exists(st) || fs::is_directory(st)) return std::nullopt;
  return p.string();
}

bool isUsableCore(const fs::path& file) {
  std::error_code ec;
  const auto st = fs::status(file, ec);
  if (ec || !fs::exists(st) || fs::is_directory(st)) return false;
  const auto size = fs::file_size(file, ec);
  return !ec && size > kMinCoreBytes;
}

std::string readCoreVersion(const fs::path& file) {
  auto text = readFile(file, kMaxVersionFileBytes);
  if (!text) return {};
  return std::string(trimSpace(*text));
}

void writeCoreVersion(const fs::path& file, std::string_view version) {
  // Without it the core still runs; only its version is unknown until the next install.
  if (auto st = writeFileAtomic(file, version); !st) {
    logLine("Failed to save the core's version: " + st.error().message());
  }
}

}  // namespace quillnet
