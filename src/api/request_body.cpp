/*
 * Wraps a request body parsed once as JSON; each accessor starts from an empty default and lets
 * the util/json readers overwrite it only when the key holds a value of the right type.
 */
#include "api/request_body.h"

#include <nlohmann/json.hpp>

namespace quillnet {

RequestBody::RequestBody(std::string_view text) {
  // Only an object is kept; an array, a number or text leaves body_ as it was built, so every
  // accessor keeps its default.
  if (auto parsed = parseFirstJsonValue(text); parsed && parsed->is_object()) {
    body_ = std::move(*parsed);
  }
}

std::string RequestBody::text(std::string_view key) const {
  std::string out;
  readString(body_, key, out);
  return out;
}

bool RequestBody::flag(std::string_view key) const {
  bool out = false;
  readBool(body_, key, out);
  return out;
}

int64_t RequestBody::integer(std::string_view key) const {
  int64_t out = 0;
  readInt(body_, key, out);
  return out;
}

std::optional<bool> RequestBody::optionalFlag(std::string_view key) const {
  bool out = false;
  if (!readBool(body_, key, out)) return std::nullopt;
  return out;
}

std::optional<std::vector<std::string>> RequestBody::optionalList(std::string_view key) const {
  std::vector<std::string> out;
  if (!readStringList(body_, key, out)) return std::nullopt;
  return out;
}

}  // namespace quillnet
