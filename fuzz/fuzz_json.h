#pragma once
// Fuzz input to a JSON document; inputs that do not parse are skipped.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/json.h"

inline std::optional<quillnet::Json> fuzzJson(const uint8_t* data, size_t size) {
  auto parsed = quillnet::parseJson(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}
