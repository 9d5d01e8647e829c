/*
 * Picks the server to switch to in three passes: the per-network preference, then the first
 * automatic entry, then the first tagged entry, each skipping `current`.
 */
#include "core/fallback_server.h"

#include <algorithm>

#include "util/strings.h"

namespace quillnet {

std::string PickFallbackServer(const std::vector<NodeInfo>& servers, std::string_view current,
                               const std::map<std::string, std::string>& preferredByNet,
                               std::string_view netKey) {
  if (auto it = preferredByNet.find(std::string(netKey)); it != preferredByNet.end()) {
    // The stored preference is trimmed, but the tags in `servers` are not, so the match must then
    // be exact.
    const std::string preferred(trimSpace(it->second));
    if (!preferred.empty() && preferred != current &&
        std::any_of(servers.begin(), servers.end(),
                    [&](const NodeInfo& n) { return n.Tag == preferred; })) {
      return preferred;
    }
  }
  for (const auto& n : servers) {
    if (n.Auto && n.Tag != current) return n.Tag;
  }
  for (const auto& n : servers) {
    if (!n.Tag.empty() && n.Tag != current) return n.Tag;
  }
  return {};
}

}  // namespace quillnet
