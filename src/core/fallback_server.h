#pragma once
// Which server to move to when the current one stops carrying traffic. Pure.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/server_catalogue.h"

namespace quillnet {

// In order of preference: the server the user prefers on network `netKey` (trimmed; only
// when it exists in `servers` and is not `current`), the first automatic selector other
// than `current`, the first server with a tag other than `current`. Empty when none is
// left.
std::string PickFallbackServer(const std::vector<NodeInfo>& servers, std::string_view current,
                               const std::map<std::string, std::string>& preferredByNet,
                               std::string_view netKey);

}  // namespace quillnet
