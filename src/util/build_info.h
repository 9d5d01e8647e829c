#pragma once
// Names of the platform this program was built for, as they appear in file names, device
// identities and requests to the service.

#include <string_view>

namespace quillnet {

#ifdef _WIN32
inline constexpr std::string_view kOsName = "windows";
inline constexpr std::string_view kOsDisplayName = "Windows";
inline constexpr std::string_view kExeSuffix = ".exe";
#else
inline constexpr std::string_view kOsName = "linux";
inline constexpr std::string_view kOsDisplayName = "Linux";
inline constexpr std::string_view kExeSuffix = "";
#endif

#if defined(__aarch64__) || defined(_M_ARM64)
inline constexpr std::string_view kArchName = "arm64";
#else
inline constexpr std::string_view kArchName = "amd64";
#endif

}  // namespace quillnet
