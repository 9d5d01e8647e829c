/*
 * Reads each version string into a list of integers, then compares the lists part by part, padding
 * the shorter one with zeros. versionParts trims and splits; partValue turns one part into a
 * number.
 */
#include "core/version_compare.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

namespace quillnet {

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// A decimal integer with an optional sign; anything else (empty, letters, out of range)
// reads as 0.
int64_t partValue(std::string_view part) {
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  // from_chars rejects a leading "+", so one is dropped above; a second, as in "++3", reads as 0.
  if (part.empty() || part.front() == '+') return 0;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // A trailing non-digit, as in "3rc1", makes the whole part 0, not 3.
  if (ec != std::errc() || end != part.data() + part.size()) return 0;
  return value;
}

std::vector<int64_t> versionParts(std::string_view v) {
  while (!v.empty() && isSpace(v.front())) v.remove_prefix(1);
  while (!v.empty() && isSpace(v.back())) v.remove_suffix(1);
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  // "v2.5.0-beta" becomes "2.5.0" here.
  if (const size_t dash = v.find('-'); dash != std::string_view::npos) v = v.substr(0, dash);
  std::vector<int64_t> parts;
  for (;;) {
    const size_t dot = v.find('.');
    parts.push_back(partValue(v.substr(0, dot)));
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return parts;
}

}  // namespace

bool versionNewer(std::string_view a, std::string_view b) {
  const std::vector<int64_t> pa = versionParts(a);
  const std::vector<int64_t> pb = versionParts(b);
  const size_t n = pa.size() > pb.size() ? pa.size() : pb.size();
  for (size_t i = 0; i < n; ++i) {
    // "2.10" against "2.9.1": index 1 gives 10 > 9, so newer, never reaching the missing third
    // part.
    const int64_t x = i < pa.size() ? pa[i] : 0;
    const int64_t y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x > y;
  }
  // Equal versions: neither is newer.
  return false;
}

}  // namespace quillnet
