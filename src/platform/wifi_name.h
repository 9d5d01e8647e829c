#pragma once
// The name (SSID) of the Wi-Fi network the computer is connected to, for the trusted
// networks feature. Read from the system's network tools; an empty name means not on
// Wi-Fi, or not known.

#include <chrono>
#include <string>
#include <string_view>

namespace quillnet {

inline constexpr std::chrono::milliseconds kWifiCommandTimeout{10000};

// The name of this build (netsh on Windows, NetworkManager or iwgetid on Linux); empty
// when not on Wi-Fi or on any failure.
std::string currentWifiSSID();

// Windows: "netsh wlan show interfaces", run hidden. Builds everywhere, since it only runs
// a command.
std::string wifiSSIDFromNetsh(std::chrono::milliseconds timeout = kWifiCommandTimeout);

// Linux: "nmcli -t -f active,ssid dev wifi"; when nmcli is missing or fails,
// "iwgetid -r" (wireless tools, for systems without NetworkManager).
std::string wifiSSIDFromLinuxTools(std::chrono::milliseconds timeout = kWifiCommandTimeout);

// The SSID in netsh's interface listing: the value of the first line (trimmed) that
// begins with "SSID" and has a colon, everything after the first colon, trimmed. The
// "BSSID" line never matches, and a name with colons of its own stays whole.
std::string parseNetshSSID(std::string_view text);

// The SSID of the first line of nmcli's terse "active,ssid" listing whose first field is
// "yes". Terse output separates fields with ':' and writes a ':' or '\' inside a value as
// "\:" or "\\"; those escapes are undone.
std::string parseNmcliActiveSSID(std::string_view text);

}  // namespace quillnet
