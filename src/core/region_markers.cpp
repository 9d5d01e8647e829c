/*
 * Checks a server tag for Russia markers by lower-casing it once and then searching for each
 * marker in turn.
 */
#include "core/region_markers.h"

#include <string>

#include "core/lower_case.h"

namespace quillnet {

bool hasRussiaMarker(std::string_view text) {
  const std::string lower = toLowerUnicode(text);
  for (std::string_view marker : kRussiaMarkers) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  return false;
}

}  // namespace quillnet
