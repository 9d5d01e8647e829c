#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "util/strings.h"

namespace quillnet {
namespace {

// Only the 26 ASCII letters fold: the characters next to them in the table ('@' and '`',
// '[' and '{') and the bytes of UTF-8 letters stay apart.
TEST(AsciiCase, OnlyAsciiLettersFold) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  for (const Case& c : {
           Case{"Content-Length", "content-length", true},
           Case{"X-QUILLNET-KEY", "x-quillnet-key", true}, Case{"", "", true},
           Case{"a", "ab", false}, Case{"@", "`", false}, Case{"[", "{", false},
           Case{"^", "~", false}, Case{"\xC3\x89", "\xC3\xA9", false},  // É and é
           Case{"\xD0\x90", "\xD0\xB0", false},                         // Cyrillic А and а
       }) {
    EXPECT_EQ(equalsIgnoreAsciiCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(equalsIgnoreAsciiCase(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
  EXPECT_EQ(toLowerAscii("Token=AbC-\xC3\x89"), "token=abc-\xC3\x89");
}

TEST(AsciiCase, StartsWithIgnoresCaseAndNeedsTheWholePrefix) {
  struct Case {
    std::string_view text, prefix;
    bool starts;
  };
  for (const Case& c : {
           Case{"Token=abc", "token=", true},
           Case{"TOKEN=", "token=", true},
           Case{"tok", "token=", false},
           Case{"xtoken=", "token=", false},
           Case{"anything", "", true},
           Case{"", "", true},
       }) {
    EXPECT_EQ(startsWithIgnoreAsciiCase(c.text, c.prefix), c.starts) << c.text << " / " << c.prefix;
  }
}

// Two trims with two meanings: trimSpace takes every white space a person may type around a
// token (Unicode spaces included); trimHttpSpace only HTTP's spaces and tabs, as a header
// value's other bytes (a vertical tab, a no-break space) are part of the value.
TEST(Trim, UnicodeSpaceAndHttpSpaceDiffer) {
  struct Case {
    std::string_view in, space, http;
  };
  for (const Case& c : {
           Case{" \tx\t ", "x", "x"}, Case{"x y", "x y", "x y"}, Case{"  ", "", ""},
           Case{"", "", ""}, Case{"\r\nx\r\n", "x", "\r\nx\r\n"}, Case{"\vx\f", "x", "\vx\f"},
           Case{"\xC2\xA0x\xE3\x80\x80", "x", "\xC2\xA0x\xE3\x80\x80"},    // no-break, ideographic
           Case{" \xE2\x80\x8Ax\xC2\x85 ", "x", "\xE2\x80\x8Ax\xC2\x85"},  // hair space, NEL
           Case{"\xC2\xA1", "\xC2\xA1", "\xC2\xA1"},  // '¡' shares the no-break space's lead byte
       }) {
    EXPECT_EQ(trimSpace(c.in), c.space) << c.in;
    EXPECT_EQ(trimHttpSpace(c.in), c.http) << c.in;
  }
}

TEST(Hex, DigitValuesInEitherCase) {
  struct Case {
    char c;
    int value;
  };
  for (const Case& c : {Case{'0', 0}, Case{'9', 9}, Case{'a', 10}, Case{'f', 15}, Case{'A', 10},
                        Case{'F', 15}, Case{'g', -1}, Case{'G', -1}, Case{'/', -1}, Case{':', -1},
                        Case{'@', -1}, Case{'`', -1}, Case{' ', -1}, Case{'\xC3', -1}}) {
    EXPECT_EQ(hexDigitValue(c.c), c.value) << c.c;
  }
}

TEST(Hex, BytesAsTwoDigitsInTheAskedCase) {
  struct Case {
    unsigned char byte;
    std::string_view lower, upper;
  };
  for (const Case& c : {Case{0x00, "00", "00"}, Case{0x0F, "0f", "0F"}, Case{0xF0, "f0", "F0"},
                        Case{0xAB, "ab", "AB"}, Case{0x7F, "7f", "7F"}, Case{0xFF, "ff", "FF"}}) {
    std::string lower = "x", upper;
    appendHexByte(lower, c.byte, HexCase::kLower);
    appendHexByte(upper, c.byte, HexCase::kUpper);
    EXPECT_EQ(lower, "x" + std::string(c.lower)) << int{c.byte};
    EXPECT_EQ(upper, c.upper) << int{c.byte};
    EXPECT_EQ(hexDigitValue(upper[0]) * 16 + hexDigitValue(upper[1]), c.byte);
  }
}

}  // namespace
}  // namespace quillnet
