/*
 * Byte-level text helpers over std::string_view: trimming, ASCII-only case folding and comparison,
 * splitting, hex digits and UTF-8 validation. The trims return views into the caller's buffer, so
 * a result is only usable while that buffer lives. trimSpace peels one encoded space character at
 * a time from each end through the two length helpers below. None of the functions keep or share
 * state.
 */
#include "util/strings.h"

#include <cstdint>

namespace quillnet {
namespace {

// Length of a Unicode space character encoded at the front of `s`, or 0.
size_t leadingSpaceLen(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  // Tab, line feed, vertical tab, form feed and carriage return are the contiguous bytes
  // 0x09..0x0D.
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // 0xC2 leads the two-byte forms of U+0085 and U+00A0; any other byte after it means no space.
  if (c == 0xC2 && s.size() >= 2) {
    unsigned char d = static_cast<unsigned char>(s[1]);
    return (d == 0x85 || d == 0xA0) ? 2 : 0;
  }
  if (s.size() < 3) return 0;
  unsigned char d = static_cast<unsigned char>(s[1]);
  unsigned char e = static_cast<unsigned char>(s[2]);
  if (c == 0xE1 && d == 0x9A && e == 0x80) return 3;  // U+1680
  // A third byte of 0x80..0x8A covers U+2000..U+200A; 0xA8, 0xA9 and 0xAF are U+2028, U+2029 and
  // U+202F.
  if (c == 0xE2 && d == 0x80 && ((e >= 0x80 && e <= 0x8A) || e == 0xA8 || e == 0xA9 || e == 0xAF))
    return 3;
  if (c == 0xE2 && d == 0x81 && e == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && d == 0x80 && e == 0x80) return 3;  // U+3000
  return 0;
}

size_t trailingSpaceLen(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s.back());
  // An ASCII last byte can only end a one-byte character, so the multi-byte forms are not tried.
  if (c < 0x80) return (c == ' ' || (c >= '\t' && c <= '\r')) ? 1 : 0;
  // Reuses the forward matcher on the last two, then the last three, bytes. A suffix counts only
  // when the whole of it is one space character, so a trailing C2 A0 gives 2.
  for (size_t n : {2u, 3u}) {
    if (s.size() >= n && leadingSpaceLen(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  while (size_t n = leadingSpaceLen(s)) s.remove_prefix(n);
  while (size_t n = trailingSpaceLen(s)) s.remove_suffix(n);
  return s;
}

std::string_view trimHttpSpace(std::string_view s) {
  return trimChars(s, " \t");
}

std::string_view trimChars(std::string_view s, std::string_view chars) {
  auto b = s.find_first_not_of(chars);
  // Every byte is in `chars`, or `s` is empty, so the result is an empty view.
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

std::string_view trimRightChars(std::string_view s, std::string_view chars) {
  auto e = s.find_last_not_of(chars);
  if (e == std::string_view::npos) return {};
  return s.substr(0, e + 1);
}

char lowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string toLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

bool equalsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

bool startsWithIgnoreAsciiCase(std::string_view text, std::string_view prefix) {
  // substr clamps to a shorter text, whose length then differs from the prefix's, so the answer is
  // false.
  return equalsIgnoreAsciiCase(text.substr(0, prefix.size()), prefix);
}

std::vector<std::string> splitString(std::string_view s, char sep) {
  std::vector<std::string> out;
  // n separators always give n+1 pieces: an empty input yields one empty string, and "a,,b" yields
  // "a", "" and "b".
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    out.emplace_back(s.substr(start, p == std::string_view::npos ? s.npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendHexByte(std::string& out, unsigned char byte, HexCase letters) {
  const char* digits = letters == HexCase::kUpper ? "0123456789ABCDEF" : "0123456789abcdef";
  // The high nibble comes first: 0x3A appends '3' then 'A' (or 'a').
  out += digits[byte >> 4];
  out += digits[byte & 0x0F];
}

bool isValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      // A stray continuation byte (10xxxxxx) or any byte from 0xF8 up cannot start a character.
      return false;
    }
    // The last continuation byte sits at i+n, so it must be below the size; a truncated sequence
    // fails.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Rejects overlong forms (C0 80 decodes to 0 with n=1), values past U+10FFFF, and UTF-16
    // surrogates.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

}  // namespace quillnet
