#pragma once
// Whether the Wi-Fi network the computer is on is one the user trusts (where the tunnel
// may stay down). Names are compared the way a person reads them: surrounding white space
// and letter case, in any script, do not matter.

#include <string>
#include <string_view>
#include <vector>

namespace quillnet {

// True when `ssid`, trimmed and lower-cased, equals one entry of `trusted` treated the
// same way. An empty name (not on Wi-Fi, or a hidden network) is never trusted.
bool isTrustedSSID(std::string_view ssid, const std::vector<std::string>& trusted);

}  // namespace quillnet
