#pragma once
// Unicode-aware lower-casing of UTF-8 text, for matching domain names and server tags that
// may be written in Cyrillic or other non-ASCII capitals.

#include <string>
#include <string_view>

namespace quillnet {

// Maps every code point to its simple lower-case form (one code point to one code point).
// Bytes that are not valid UTF-8 are copied unchanged.
std::string toLowerUnicode(std::string_view text);

}  // namespace quillnet
