#pragma once
// Reading a route's JSON body. A missing, empty or malformed body is not an error: every
// field then reads as empty (empty text, false, 0, absent), as does a key holding a value
// of another type.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json.h"

namespace quillnet {

class RequestBody {
 public:
  explicit RequestBody(std::string_view text);

  std::string text(std::string_view key) const;
  bool flag(std::string_view key) const;
  int64_t integer(std::string_view key) const;
  // Absent, null or of another type: nullopt.
  std::optional<bool> optionalFlag(std::string_view key) const;
  std::optional<std::vector<std::string>> optionalList(std::string_view key) const;

 private:
  Json body_;
};

}  // namespace quillnet
