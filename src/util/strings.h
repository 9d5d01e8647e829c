#pragma once
// Small text helpers shared by every layer.

#include <string>
#include <string_view>
#include <vector>

namespace quillnet {

// Removes white space at both ends: ASCII white space and the Unicode space characters
// (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trimSpace(std::string_view s);
// Removes every character of `chars` at the given ends.
std::string_view trimChars(std::string_view s, std::string_view chars);
std::string_view trimRightChars(std::string_view s, std::string_view chars);

std::string toLowerAscii(std::string_view s);
std::vector<std::string> splitString(std::string_view s, char sep);

// Decodes %XX escapes; with plusAsSpace also "+" as a space (form encoding). Fails on a
// malformed escape.
bool percentDecode(std::string_view s, bool plusAsSpace, std::string& out);

bool isValidUtf8(std::string_view s);

}  // namespace quillnet
