#pragma once
// Names and numbers that several layers must agree on. The configuration builders, the
// runner, the core's control client, the system proxy and the tool each use some of them;
// keeping them in one place is what makes a change of one of them safe.

#include <string_view>

namespace quillnet {

// The selector outbound of the sing-box configuration: the builder marks the user's server
// in it, the server catalogue lists its members, and a live server switch targets it.
inline constexpr std::string_view kSelectorTag = "Quillnet";

// Local ports, all on 127.0.0.1. The builders derive the other two from the proxy port
// (SOCKS next to it, the control API two above), so these must keep that spacing.
//   the core's mixed (sing-box) or HTTP (Xray) inbound; the system proxy points here
inline constexpr int kProxyPort = 20808;
//   Xray's SOCKS inbound
inline constexpr int kXraySocksPort = 20809;
//   the core's control API: sing-box's clash API, Xray's metrics listener
inline constexpr int kCoreControlPort = 20810;

static_assert(kXraySocksPort == kProxyPort + 1 && kCoreControlPort == kProxyPort + 2,
              "the builders place SOCKS and the control API relative to the proxy port");

// Files in the data directory.
inline constexpr const char* kStateFile = "state.json";                       // saved settings
inline constexpr const char* kCachedProfileFile = "cached_profile.json";      // offline profile
inline constexpr const char* kBackupEndpointsFile = "backup_endpoints.json";  // extra bases
inline constexpr const char* kPresetsFile = "presets.json";  // the service's presets reply
inline constexpr const char* kRuntimeConfigFile = "runtime_config.json";   // the core's config
inline constexpr const char* kLastKnownGoodFile = "last_known_good.json";  // last that started
inline constexpr const char* kCoreRecordFile = "core.pid";       // the running core's process
inline constexpr const char* kUiUrlFile = "ui_url.txt";          // the running instance's page
inline constexpr const char* kDeviceIdFile = "device_hwid.txt";  // the device identity

}  // namespace quillnet
