#pragma once
// Small text helpers shared by every layer, each rule written once.

#include <string>
#include <string_view>
#include <vector>

namespace quillnet {

// Removes white space at both ends: ASCII white space and the Unicode space characters
// (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trimSpace(std::string_view s);
// Removes HTTP's optional white space (spaces and horizontal tabs only) at both ends: around
// header values and cookie pairs, where other bytes are part of the value.
std::string_view trimHttpSpace(std::string_view s);
// Removes every character of `chars` at the given ends.
std::string_view trimChars(std::string_view s, std::string_view chars);
std::string_view trimRightChars(std::string_view s, std::string_view chars);

char lowerAscii(char c);
std::string toLowerAscii(std::string_view s);
// Compares ignoring the case of ASCII letters only (header names, markers): other bytes,
// those of UTF-8 letters included, must be equal.
bool equalsIgnoreAsciiCase(std::string_view a, std::string_view b);
bool startsWithIgnoreAsciiCase(std::string_view text, std::string_view prefix);

std::vector<std::string> splitString(std::string_view s, char sep);

// The value of a hexadecimal digit (either case), or -1 for any other character.
int hexDigitValue(char c);
enum class HexCase { kLower, kUpper };
// Appends the two hexadecimal digits of `byte`.
void appendHexByte(std::string& out, unsigned char byte, HexCase letters);

bool isValidUtf8(std::string_view s);

}  // namespace quillnet
