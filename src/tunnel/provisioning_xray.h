#pragma once
// Xray, the alternative core: its pinned release, where its archives come from and how its
// executable is found or installed.

#include <string>
#include <string_view>

#include "tunnel/provisioning.h"

namespace quillnet {

// The exact text of "xray.ver" for an installed copy of the pinned release.
inline constexpr std::string_view kXrayVersion = "v26.11.9";
inline constexpr std::string_view kXrayReleasePath = "/XTLS/Xray-core/releases/download/";

// "xray-OS-ARCH.zip", e.g. "xray-linux-amd64.zip".
std::string xrayMirrorArchiveName();
// The project's own asset name, e.g. "Xray-linux-64.zip".
std::string xrayReleaseAssetName();

// A copy beside our program; else the data directory's copy when usable and of the pinned
// version; else the mirrors, then the pinned release from the code host. An older usable
// copy is kept only when both sources fail to deliver (transport failure or a status
// other than 200); an archive that is bad or cannot be installed is reported.
Result<std::string> ensureXrayBinary(const ProvisionContext& ctx);

}  // namespace quillnet
