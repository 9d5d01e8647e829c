#pragma once
// The names of the two proxy cores, each in the one form every place that names it uses.

#include <string_view>

namespace quillnet {

// The cores as the saved state, the snapshot, the connection plan, telemetry and the
// support tool name them.
inline constexpr std::string_view kSingboxCore = "singbox";
inline constexpr std::string_view kXrayCore = "xray";

// Their executables, before the platform's suffix: the files we install and run, the names
// the process list shows, and the keys of the pinned SHA-256 sums in the settings.
inline constexpr std::string_view kSingboxExecutable = "sing-box";
inline constexpr std::string_view kXrayExecutable = "xray";

// Their names as messages show them to the user.
inline constexpr std::string_view kSingboxLabel = "sing-box";
inline constexpr std::string_view kXrayLabel = "Xray";

}  // namespace quillnet
