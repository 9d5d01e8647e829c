/*
 * Converts the remembered settings to and from file text, leaving the per-key encoding and
 * decoding to the settings table rows.
 */
#include "core/saved_state.h"

#include <nlohmann/json.hpp>

#include "core/settings_table.h"
#include "util/json.h"

namespace quillnet {

std::string encodeSavedState(const savedState& s) {
  return encodeIndented(encodeSettingRows(s));
}

savedState decodeSavedState(std::string_view text) {
  return tryDecodeSavedState(text).value_or(savedState{});
}

std::optional<savedState> tryDecodeSavedState(std::string_view text) {
  auto parsed = parseJson(text);
  // A value that parses but is not an object, such as a list or a number, is rejected just like
  // unparsable text.
  if (!parsed || !parsed->is_object()) return std::nullopt;
  savedState s;
  decodeSettingRows(*parsed, s);
  return s;
}

}  // namespace quillnet
