#pragma once
// sing-box, the default core: its pinned release, where its archives come from and how
// its executable is found or installed.

#include <filesystem>
#include <string>
#include <string_view>

#include "tunnel/provisioning.h"

namespace quillnet {

// The exact text of "sing-box.ver" for an installed copy of the pinned release.
inline constexpr std::string_view kSingBoxVersion = "1.12.25";
// The release fetched from the code host, so that the pinned checksum can match.
inline constexpr std::string_view kSingBoxReleaseTag = "v1.12.25";
inline constexpr std::string_view kSingBoxReleasePath = "/repos/SagerNet/sing-box/releases/tags/";
// Sent with the release query only.
inline constexpr std::string_view kSingBoxReleaseUserAgent = "Quillnet-Desktop/1.0";

// The platform's sing-box archive type: ".zip" on Windows, ".tar.gz" elsewhere (that is
// what the project publishes).
std::string_view singBoxArchiveExt();
// "sing-box-OS-ARCH" + the archive type, e.g. "sing-box-linux-amd64.tar.gz".
std::string singBoxMirrorArchiveName();
// "OS-ARCH": the part of a release asset's name that marks our platform.
std::string singBoxPlatformTag();

// A copy beside our program; else the data directory's copy when usable and of the pinned
// version; else a fresh download (an older usable copy is kept if that fails); with no
// usable copy, one on the search path before any download.
Result<std::string> ensureSingBoxBinary(const ProvisionContext& ctx);

// Mirrors first, then the code host; installs the executable at `target`. When both
// sources fail: "CODE-HOST ERROR (зеркало: MIRROR ERROR)".
Result<std::string> downloadSingBox(const ProvisionContext& ctx,
                                    const std::filesystem::path& target);

// The mirror chain for the platform's sing-box archive.
Result<std::string> fetchCoreFromMirrors(const ProvisionContext& ctx);

// The pinned release's record from the code host's REST API, then the first asset whose
// name holds the platform tag and ends with `ext`. Neither reply's status is examined.
Result<std::string> fetchCoreFromGitHub(const ProvisionContext& ctx, std::string_view ext);

// Installs the sing-box executable out of an archive of type `ext` at `target`.
Result<std::string> extractSingBox(const ProvisionContext& ctx, std::string_view archive,
                                   std::string_view ext, const std::filesystem::path& target);

}  // namespace quillnet
