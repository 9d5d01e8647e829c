/*
 * Starts from the built-in settings and merges in the file that QUILLNET_SETTINGS names. An unset
 * or empty variable keeps the defaults, and a file that cannot be read or merged is reported in
 * `warning`.
 */
#include "app/settings_file.h"

#include "util/files.h"

namespace quillnet {

Settings loadSettings(const EnvLookup& env, std::string& warning) {
  Settings settings = defaultSettings();
  auto path = env("QUILLNET_SETTINGS");
  if (!path || path->empty()) return settings;
  auto text = readFile(*path, 4 * 1024 * 1024);
  Status merged = text ? mergeSettings(settings, *text) : Status(fail(text.error()));
  if (!merged) {
    warning = "QUILLNET_SETTINGS " + *path + ": " + merged.error().message() +
              " (built-in settings stay)";
  }
  return settings;
}

}  // namespace quillnet
