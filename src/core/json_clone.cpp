#include "core/json_clone.h"

#include <cmath>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "util/strings.h"

namespace quillnet {
namespace {

// Whole-valued floating-point numbers become integers, as a decoder that keeps every number
// as a double and an encoder that prints whole doubles without a fraction would leave them.
void wholeNumbersAsIntegers(Json& v) {
  if (v.is_number_float()) {
    double d = v.get<double>();
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    if (std::isfinite(d) && std::trunc(d) == d && d > -kLimit && d < kLimit) {
      v = static_cast<int64_t>(d);
    }
  } else if (v.is_structured()) {
    for (auto& child : v) wholeNumbersAsIntegers(child);
  }
}

// Whether a plain copy of `v` already has the shape the encode-and-decode round trip gives:
// every text valid UTF-8, every number finite, nesting well inside the decoder's limit.
bool copiesAsIs(const Json& v, int depth) {
  switch (v.type()) {
    case Json::value_t::string:
      return isValidUtf8(v.get_ref<const std::string&>());
    case Json::value_t::number_float:
      return std::isfinite(v.get<double>());
    case Json::value_t::object:
      if (depth >= kMaxJsonDepth - 1) return false;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!isValidUtf8(it.key()) || !copiesAsIs(it.value(), depth + 1)) return false;
      }
      return true;
    case Json::value_t::array:
      if (depth >= kMaxJsonDepth - 1) return false;
      for (const auto& e : v) {
        if (!copiesAsIs(e, depth + 1)) return false;
      }
      return true;
    default:
      return true;
  }
}

bool holdsWholeFloat(const Json& v) {
  if (v.is_number_float()) {
    double d = v.get<double>();
    constexpr double kLimit = 9223372036854775808.0;  // 2^63, as above
    return std::isfinite(d) && std::trunc(d) == d && d > -kLimit && d < kLimit;
  }
  if (v.is_structured()) {
    for (const auto& child : v) {
      if (holdsWholeFloat(child)) return true;
    }
  }
  return false;
}

}  // namespace

bool cloneIsUnchanged(const Json& obj) {
  return obj.is_object() && copiesAsIs(obj, 1) && !holdsWholeFloat(obj);
}

std::optional<Json> cloneMap(const Json& obj) {
  if (!obj.is_object()) return std::nullopt;
  // The usual case, a document as our decoder left it, is copied directly: with a thousand
  // servers the text round trip costs several times the copy. Anything the round trip would
  // change takes the round trip itself.
  if (copiesAsIs(obj, 1)) {
    Json copy = obj;
    wholeNumbersAsIntegers(copy);
    return copy;
  }
  auto copy = parseJson(encodeJson(obj));
  if (!copy || !copy->is_object()) return std::nullopt;
  wholeNumbersAsIntegers(*copy);
  return std::move(*copy);
}

}  // namespace quillnet
