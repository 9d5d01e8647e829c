#include "core/json_clone.h"

#include <cmath>
#include <cstdint>

#include <nlohmann/json.hpp>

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

}  // namespace

std::optional<Json> cloneMap(const Json& obj) {
  if (!obj.is_object()) return std::nullopt;
  auto copy = parseJson(encodeJson(obj));
  if (!copy || !copy->is_object()) return std::nullopt;
  wholeNumbersAsIntegers(*copy);
  return std::move(*copy);
}

}  // namespace quillnet
