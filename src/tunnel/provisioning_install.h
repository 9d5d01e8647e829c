#pragma once
// Installing a core from a downloaded release archive: take the executable out, check it
// against the SHA-256 pinned in the settings, and only then put it in place.

#include <filesystem>
#include <string>
#include <string_view>

#include "tunnel/provisioning.h"
#include "util/archive.h"

namespace quillnet {

// How one core appears inside its archives, in the settings and in messages.
struct CoreArchiveMember {
  std::string_view label;   // the name shown to the user (kSingboxLabel, kXrayLabel)
  std::string_view pinKey;  // key of Settings::coreSha256: the executable's name
  std::string exeName;      // base name of the executable inside the archive
};

// Takes the first member named `member.exeName` (in any folder) out of `archive`. A
// member that is missing, smaller than kMinCoreBytes, larger than ctx.maxMemberBytes, or
// whose SHA-256 differs from the pinned value (or has none pinned) is refused before
// anything is written. An accepted executable is written to target + ".tmp" with mode
// 0755 and renamed over `target`, so an interrupted install leaves the old copy intact.
// Archive reader, write and rename errors are returned with their own text.
Result<std::string> installCoreFromArchive(const ProvisionContext& ctx,
                                           const CoreArchiveMember& member,
                                           std::string_view archive, ArchiveFormat format,
                                           const std::filesystem::path& target);

}  // namespace quillnet
