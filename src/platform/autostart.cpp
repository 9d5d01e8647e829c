/*
 * Supplies the default executable locator and environment lookup that makeAutostart falls back to
 * when handed empty functions.
 */
#include "platform/autostart.h"

#include <cstdlib>

#include "util/files.h"

namespace quillnet {

Result<std::filesystem::path> locateRunningExecutable() {
  std::filesystem::path exe = executablePath();
  // An empty path is turned into a kNotFound failure rather than returned as a usable path.
  if (exe.empty()) return fail("cannot find the running executable", ErrorKind::kNotFound);
  return exe;
}

std::optional<std::string> processEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace quillnet
