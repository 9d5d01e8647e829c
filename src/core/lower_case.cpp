/*
 * Lower-cases UTF-8 text one code point at a time. ASCII is handled inline. Other well-formed
 * sequences are decoded, looked up by binary search in a sorted table of ranges, and re-encoded.
 * Bytes that are not well-formed pass through one at a time. The output length can differ from the
 * input: U+0130 (two bytes) becomes 'i' (one byte), and U+023A (two bytes) becomes U+2C65 (three
 * bytes).
 */
#include "core/lower_case.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace quillnet {
namespace {

// A run of code points with one lower-casing rule: either a fixed offset, or (kPairs)
// alternating capital/small pairs starting with a capital at `lo`.
struct CaseRange {
  // The range covers lo through hi, both inclusive.
  char32_t lo;
  char32_t hi;
  // The value to add to a code point in the range, which may be negative; kPairs means the range
  // uses alternating pairs instead.
  int32_t delta;
};

// No real offset comes near INT32_MAX, so it can serve as a marker without clashing with a delta.
constexpr int32_t kPairs = INT32_MAX;

// Simple lower-case mappings of the scripts that domain names and server tags are written
// in: Latin, Greek, Cyrillic, Armenian, Georgian, plus the compatibility letters (Kelvin
// sign, fullwidth forms) that lower into them. Sorted by `lo`, no overlaps.
constexpr std::array kRanges = {
    CaseRange{0x0041, 0x005A, 32},
    CaseRange{0x00C0, 0x00D6, 32},
    CaseRange{0x00D8, 0x00DE, 32},
    CaseRange{0x0100, 0x012F, kPairs},
    CaseRange{0x0130, 0x0130, 0x0069 - 0x0130},
    CaseRange{0x0132, 0x0137, kPairs},
    CaseRange{0x0139, 0x0148, kPairs},
    CaseRange{0x014A, 0x0177, kPairs},
    CaseRange{0x0178, 0x0178, 0x00FF - 0x0178},
    CaseRange{0x0179, 0x017E, kPairs},
    CaseRange{0x0181, 0x0181, 0x0253 - 0x0181},
    CaseRange{0x0182, 0x0185, kPairs},
    CaseRange{0x0186, 0x0186, 0x0254 - 0x0186},
    CaseRange{0x0187, 0x0188, kPairs},
    CaseRange{0x0189, 0x018A, 0x0256 - 0x0189},
    CaseRange{0x018B, 0x018C, kPairs},
    CaseRange{0x018E, 0x018E, 0x01DD - 0x018E},
    CaseRange{0x018F, 0x018F, 0x0259 - 0x018F},
    CaseRange{0x0190, 0x0190, 0x025B - 0x0190},
    CaseRange{0x0191, 0x0192, kPairs},
    CaseRange{0x0193, 0x0193, 0x0260 - 0x0193},
    CaseRange{0x0194, 0x0194, 0x0263 - 0x0194},
    CaseRange{0x0196, 0x0196, 0x0269 - 0x0196},
    CaseRange{0x0197, 0x0197, 0x0268 - 0x0197},
    CaseRange{0x0198, 0x0199, kPairs},
    CaseRange{0x019C, 0x019C, 0x026F - 0x019C},
    CaseRange{0x019D, 0x019D, 0x0272 - 0x019D},
    CaseRange{0x019F, 0x019F, 0x0275 - 0x019F},
    CaseRange{0x01A0, 0x01A5, kPairs},
    CaseRange{0x01A6, 0x01A6, 0x0280 - 0x01A6},
    CaseRange{0x01A7, 0x01A8, kPairs},
    CaseRange{0x01A9, 0x01A9, 0x0283 - 0x01A9},
    CaseRange{0x01AC, 0x01AD, kPairs},
    CaseRange{0x01AE, 0x01AE, 0x0288 - 0x01AE},
    CaseRange{0x01AF, 0x01B0, kPairs},
    CaseRange{0x01B1, 0x01B2, 0x028A - 0x01B1},
    CaseRange{0x01B3, 0x01B6, kPairs},
    CaseRange{0x01B7, 0x01B7, 0x0292 - 0x01B7},
    CaseRange{0x01B8, 0x01B9, kPairs},
    CaseRange{0x01BC, 0x01BD, kPairs},
    CaseRange{0x01C4, 0x01C4, 2},
    CaseRange{0x01C5, 0x01C5, 1},
    CaseRange{0x01C7, 0x01C7, 2},
    CaseRange{0x01C8, 0x01C8, 1},
    CaseRange{0x01CA, 0x01CA, 2},
    CaseRange{0x01CB, 0x01DC, kPairs},
    CaseRange{0x01DE, 0x01EF, kPairs},
    CaseRange{0x01F1, 0x01F1, 2},
    CaseRange{0x01F2, 0x01F5, kPairs},
    CaseRange{0x01F6, 0x01F6, 0x0195 - 0x01F6},
    CaseRange{0x01F7, 0x01F7, 0x01BF - 0x01F7},
    CaseRange{0x01F8, 0x021F, kPairs},
    CaseRange{0x0220, 0x0220, 0x019E - 0x0220},
    CaseRange{0x0222, 0x0233, kPairs},
    CaseRange{0x023A, 0x023A, 0x2C65 - 0x023A},
    CaseRange{0x023B, 0x023C, kPairs},
    CaseRange{0x023D, 0x023D, 0x019A - 0x023D},
    CaseRange{0x023E, 0x023E, 0x2C66 - 0x023E},
    CaseRange{0x0241, 0x0242, kPairs},
    CaseRange{0x0243, 0x0243, 0x0180 - 0x0243},
    CaseRange{0x0244, 0x0244, 0x0289 - 0x0244},
    CaseRange{0x0245, 0x0245, 0x028C - 0x0245},
    CaseRange{0x0246, 0x024F, kPairs},
    CaseRange{0x0370, 0x0373, kPairs},
    CaseRange{0x0376, 0x0377, kPairs},
    CaseRange{0x037F, 0x037F, 0x03F3 - 0x037F},
    CaseRange{0x0386, 0x0386, 0x03AC - 0x0386},
    CaseRange{0x0388, 0x038A, 37},
    CaseRange{0x038C, 0x038C, 64},
    CaseRange{0x038E, 0x038F, 63},
    CaseRange{0x0391, 0x03A1, 32},
    CaseRange{0x03A3, 0x03AB, 32},
    CaseRange{0x03CF, 0x03CF, 0x03D7 - 0x03CF},
    CaseRange{0x03D8, 0x03EF, kPairs},
    CaseRange{0x03F4, 0x03F4, 0x03B8 - 0x03F4},
    CaseRange{0x03F7, 0x03F8, kPairs},
    CaseRange{0x03F9, 0x03F9, 0x03F2 - 0x03F9},
    CaseRange{0x03FA, 0x03FB, kPairs},
    CaseRange{0x03FD, 0x03FF, 0x037B - 0x03FD},
    CaseRange{0x0400, 0x040F, 80},
    CaseRange{0x0410, 0x042F, 32},
    CaseRange{0x0460, 0x0481, kPairs},
    CaseRange{0x048A, 0x04BF, kPairs},
    CaseRange{0x04C0, 0x04C0, 15},
    CaseRange{0x04C1, 0x04CE, kPairs},
    CaseRange{0x04D0, 0x052F, kPairs},
    CaseRange{0x0531, 0x0556, 48},
    CaseRange{0x10A0, 0x10C5, 7264},
    CaseRange{0x10C7, 0x10C7, 7264},
    CaseRange{0x10CD, 0x10CD, 7264},
    CaseRange{0x1E00, 0x1E95, kPairs},
    CaseRange{0x1E9E, 0x1E9E, 0x00DF - 0x1E9E},
    CaseRange{0x1EA0, 0x1EFF, kPairs},
    CaseRange{0x1F08, 0x1F0F, -8},
    CaseRange{0x1F18, 0x1F1D, -8},
    CaseRange{0x1F28, 0x1F2F, -8},
    CaseRange{0x1F38, 0x1F3F, -8},
    CaseRange{0x1F48, 0x1F4D, -8},
    CaseRange{0x1F68, 0x1F6F, -8},
    CaseRange{0x2126, 0x2126, 0x03C9 - 0x2126},
    CaseRange{0x212A, 0x212A, 0x006B - 0x212A},
    CaseRange{0x212B, 0x212B, 0x00E5 - 0x212B},
    CaseRange{0x2132, 0x2132, 28},
    CaseRange{0x2160, 0x216F, 16},
    CaseRange{0x2183, 0x2183, 1},
    CaseRange{0x24B6, 0x24CF, 26},
    CaseRange{0x2C00, 0x2C2F, 48},
    CaseRange{0xA640, 0xA66D, kPairs},
    CaseRange{0xA680, 0xA69B, kPairs},
    CaseRange{0xFF21, 0xFF3A, 32},
    CaseRange{0x10400, 0x10427, 40},
};

char32_t lowerCodePoint(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  // Finds the first range whose lo is above c. Because the ranges are sorted and do not overlap,
  // only the range just before it can contain c.
  auto it = std::upper_bound(kRanges.begin(), kRanges.end(), c,
                             [](char32_t v, const CaseRange& r) { return v < r.lo; });
  if (it == kRanges.begin()) return c;
  const CaseRange& r = *(it - 1);
  // c lies in a gap between ranges, so it has no mapping and is returned unchanged.
  if (c > r.hi) return c;
  // Capitals sit at an even distance from lo and map to the next code point; the small letters at
  // odd distances are already lower. So 0x0100 becomes 0x0101, and 0x0101 stays as it is.
  if (r.delta == kPairs) return ((c - r.lo) % 2 == 0) ? c + 1 : c;
  // The signed add handles negative deltas: 0x0410 + 32 = 0x0430, and 0x1F08 - 8 = 0x1F00.
  return static_cast<char32_t>(static_cast<int32_t>(c) + r.delta);
}

// Decodes one code point at `i`; returns its length, or 0 when the bytes there are not
// well-formed UTF-8 (overlong forms and surrogates included).
size_t decodeUtf8(std::string_view s, size_t i, char32_t& out) {
  // The caller guarantees i < s.size(), so the first byte read is always in range.
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // Lead bytes 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms.
  // Bytes 0xF5 and above are left out because they would go past U+10FFFF. Continuation bytes
  // (0x80–0xBF) fall through to the else branch and are rejected.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is treated as invalid, not read past the end.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // `min` rejects overlong three- and four-byte forms: E0 80 80 decodes to 0, which is below
  // 0x800. The surrogate test rejects ED A0 80, which is U+D800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return len;
}

// Encodes with the shortest form. For example, 0x0430 becomes D0 B0: 0xC0|(0x430>>6) = 0xD0, and
// 0x80|0x30 = 0xB0.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string toLowerUnicode(std::string_view text) {
  std::string out;
  // Only a size hint, because the lower-cased text may be shorter or longer than the input.
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    // ASCII skips decoding entirely and keeps the same result lowerCodePoint would give.
    if (b < 0x80) {
      out += static_cast<char>((b >= 'A' && b <= 'Z') ? b + 32 : b);
      ++i;
      continue;
    }
    char32_t cp = 0;
    size_t len = decodeUtf8(text, i, cp);
    if (len == 0) {
      // Copies just one byte and moves on by one, so a bad lead byte cannot swallow the valid
      // bytes that follow it; decoding starts again at the next byte.
      out += text[i];
      ++i;
      continue;
    }
    appendUtf8(out, lowerCodePoint(cp));
    i += len;
  }
  return out;
}

}  // namespace quillnet
