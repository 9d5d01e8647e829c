#pragma once
// Deep copies of configuration objects that share nothing with the original.

#include <optional>

#include "util/json.h"

namespace quillnet {

// Copies a JSON object by encoding it and decoding the text again, so the copy has exactly
// the shape a freshly received document would have: invalid UTF-8 replaced, and numbers
// with a whole value written as integers (a core reads "443.0" into an integer field as an
// error). Returns nothing when `obj` is not an object or either step fails (e.g. nesting
// deeper than the decoder accepts).
std::optional<Json> cloneMap(const Json& obj);

}  // namespace quillnet
