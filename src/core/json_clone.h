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

// Whether cloneMap(obj) gives a value equal to `obj` itself, so that a reader may use `obj`
// in its place without copying it: an object that the round trip would not change and that
// holds no whole number stored as a floating-point value.
bool cloneIsUnchanged(const Json& obj);

}  // namespace quillnet
