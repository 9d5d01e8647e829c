/*
 * Decides whether a Wi-Fi name matches a trusted entry, both compared after trimming white space
 * and Unicode lower-casing.
 */
#include "core/trusted_wifi.h"

#include "core/lower_case.h"
#include "util/strings.h"

namespace quillnet {

bool isTrustedSSID(std::string_view ssid, const std::vector<std::string>& trusted) {
  const std::string_view name = trimSpace(ssid);
  if (name.empty()) return false;
  const std::string wanted = toLowerUnicode(name);
  for (const auto& entry : trusted) {
    if (toLowerUnicode(trimSpace(entry)) == wanted) return true;
  }
  return false;
}

}  // namespace quillnet
