#pragma once
// The copies of a core that need no download: one beside our own program, one installed in
// the data directory, and the version file that tells an installed copy of the pinned
// version from an older one.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tunnel/provisioning.h"

namespace quillnet {

// `name` with the platform's executable suffix ("sing-box", or "sing-box.exe" on Windows).
std::string coreExecutableName(std::string_view name);

// The path of `exeName` in the folder of our own program when something other than a
// directory stands there. Such a copy was put there on purpose and runs as it is: no size
// or version check.
std::optional<std::string> programDirCore(const ProvisionContext& ctx, std::string_view exeName);

// An installed executable is usable when it exists, is not a directory and is larger than
// kMinCoreBytes (a cut-off download is smaller than any real core).
bool isUsableCore(const std::filesystem::path& file);

// The version file's text without surrounding white space; empty when it is missing or
// unreadable.
std::string readCoreVersion(const std::filesystem::path& file);

// Records the installed version (mode 0600). A failure is ignored: the next start then
// sees an unknown version and downloads again.
void writeCoreVersion(const std::filesystem::path& file, std::string_view version);

}  // namespace quillnet
