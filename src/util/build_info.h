#pragma once
// Names of the platform this program was built for, as they appear in file names, device
// identities and requests to the service.

#include <string_view>

namespace quillnet {

#ifdef _WIN32
inline constexpr std::string_view kOsName = "windows";
inline constexpr std::string_view kOsDisplayName = "Windows";
inline constexpr std::string_view kExeSuffix = ".exe";
// The trusted TLS roots live in the system's certificate store, not in files that OpenSSL
// could read.
inline constexpr bool kRootsInSystemStore = true;
#else
inline constexpr std::string_view kOsName = "linux";
inline constexpr std::string_view kOsDisplayName = "Linux";
inline constexpr std::string_view kExeSuffix = "";
inline constexpr bool kRootsInSystemStore = false;
#endif

#if defined(__aarch64__) || defined(_M_ARM64)
inline constexpr std::string_view kArchName = "arm64";
#else
inline constexpr std::string_view kArchName = "amd64";
#endif

}  // namespace quillnet
