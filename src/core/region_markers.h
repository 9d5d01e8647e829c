#pragma once
// Words that mark a server as standing in Russia. Servers whose tag carries one of them are
// never chosen for AI services, which refuse Russian addresses.

#include <array>
#include <string_view>

namespace quillnet {

// Lower case; compared against the lower-cased tag.
inline constexpr std::array<std::string_view, 2> kRussiaMarkers = {"россия", "russia"};

// True when `text`, lower-cased (Unicode-aware, so "РОССИЯ" counts), contains one of the
// markers as a plain substring.
bool hasRussiaMarker(std::string_view text);

}  // namespace quillnet
