/*
 * Tests the JSON layer in util/json.h. Parsing malformed text gives a kMalformed error instead of
 * an exception. Ill-formed UTF-8 and lone surrogates decode to U+FFFD, one per offending byte.
 * Encoding sorts or keeps key order, escapes HTML-sensitive characters and writes floats in Go's
 * form. The typed readers copy a field only when its type and range fit, and otherwise leave the
 * caller's variable as it was.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "util/json.h"

using namespace quillnet;

TEST(JsonDecode, MalformedInputsAreErrorsNotExceptions) {
  struct Case {
    const char* name;
    std::string text;
  };
  // 600 open brackets go past the 512 limit.
  std::string deep(600, '[');
  deep += std::string(600, ']');
  // 2000 brackets inside one string literal are characters, not nesting, so this must parse.
  std::string deepInString = "\"" + std::string(2000, '[') + "\"";
  const Case cases[] = {
      {"empty", ""},
      {"truncated", "{\"a\": [1, 2"},
      {"trailing garbage", "{} x"},
      {"nesting past 512", deep},
      {"invalid utf-8 outside strings", "[1,\xff]"},
      {"bad escape", "\"\\x\""},
  };
  for (const auto& c : cases) {
    auto r = parseJson(c.text);
    EXPECT_FALSE(r.has_value()) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().kind(), ErrorKind::kMalformed) << c.name;
    }
  }
  // Brackets inside strings do not count as nesting.
  EXPECT_TRUE(parseJson(deepInString).has_value());
  // Exactly 512 levels parse, so the limit is inclusive.
  std::string atLimit = std::string(512, '[') + std::string(512, ']');
  EXPECT_TRUE(parseJson(atLimit).has_value());
}

// Go's decoder reads every byte that starts no well-formed sequence as U+FFFD, one per
// byte, and an unpaired surrogate escape as U+FFFD too.
TEST(JsonDecode, IllFormedTextInStringsReadsAsReplacementCharacters) {
  const std::string R = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    const char* name;
    std::string raw;  // the string's bytes between the quotes
    std::string want;
  };
  const Case cases[] = {
      {"two stray bytes", "al\xff\xfeice", "al" + R + R + "ice"},
      {"truncated at the end", "\xe2\x82", R + R},
      {"truncated before ascii",
       "\xe2\x82"
       "A",
       R + R + "A"},
      {"overlong", "\xc0\xaf", R + R},
      {"encoded surrogate", "\xed\xa0\x80", R + R + R},
      {"past U+10FFFF", "\xf4\x90\x80\x80", R + R + R + R},
      {"lone continuation", "a\x80", "a" + R},
      {"well-formed kept", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd",
       "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd"},
      {"lone high surrogate", "\\ud800x", R + "x"},
      {"lone low surrogate", "\\udc00", R},
      {"high before another high", "\\ud800\\ud83d\\ude00", R + "\xf0\x9f\x98\x80"},
      {"pair kept", "\\ud83d\\ude00", "\xf0\x9f\x98\x80"},
      {"escaped backslash is no escape", "\\\\ud800", "\\ud800"},
      {"after an escaped quote", "\\\"\xff", "\"" + R},
  };
  for (const auto& c : cases) {
    // The bad byte in the key and the member after the array check that the repair also applies to
    // keys and does not upset parsing of the text that follows. The key "k\xff" is looked up as
    // "k" followed by U+FFFD.
    auto doc = parseJson("{\"k\xff\": [\"" + c.raw + "\"], \"n\": 1}");
    ASSERT_TRUE(doc.has_value()) << c.name << ": " << doc.error().message();
    EXPECT_EQ((*doc)["k" + R][0], c.want) << c.name;
    EXPECT_EQ((*doc)["n"], 1) << c.name;
  }
  // The request-body reader shares the repair.
  auto body = parseFirstJsonValue("{\"url\":\"a\xff\"} tail");
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ((*body)["url"], "a" + R);
}

TEST(JsonDecode, FirstValueOfBodyIgnoresTheRest) {
  // The "}" inside the string must not end the value, and the unbalanced "{junk" after it is never
  // read.
  auto v = parseFirstJsonValue("  {\"token\":\"a}b\",\"x\":[1]} trailing {junk");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)["token"], "a}b");
  EXPECT_FALSE(parseFirstJsonValue("not json").has_value());
  EXPECT_FALSE(parseFirstJsonValue("").has_value());
}

TEST(JsonEncode, WireRules) {
  Json map = {{"zeta", 1}, {"alpha", "<b>&amp;</b>"}, {"mid", {{"y", true}, {"x", nullptr}}}};
  EXPECT_EQ(encodeReply(map),
            "{\"alpha\":\"\\u003cb\\u003e\\u0026amp;\\u003c/b\\u003e\",\"mid\":{\"x\":null,\"y\":"
            "true},\"zeta\":1}\n");

  OrderedJson record = OrderedJson::object();
  record["zeta"] = 1;
  record["alpha"] = 2;
  // OrderedJson keeps insertion order, and encodeJson adds no trailing newline.
  EXPECT_EQ(encodeJson(record), "{\"zeta\":1,\"alpha\":2}");

  // Line and paragraph separators break JavaScript string literals.
  EXPECT_EQ(encodeJson(Json("a\u2028b\u2029c")), "\"a\\u2028b\\u2029c\"");
  EXPECT_EQ(encodeJson(Json(std::vector<int>{})), "[]");
  // Indentation is two spaces per level, and an empty array stays "[]" instead of being split over
  // lines.
  EXPECT_EQ(encodeIndented(Json{{"a", 1}, {"b", Json::array()}}), "{\n  \"a\": 1,\n  \"b\": []\n}");
}

// As Go's encoder does: each byte that starts no well-formed sequence becomes one \ufffd,
// so a truncated sequence is not collapsed into a single replacement.
TEST(JsonEncode, InvalidUtf8IsReplacedPerByteNotThrown) {
  struct Case {
    std::string raw;
    std::string want;  // between the quotes
  };
  const Case cases[] = {
      {"ok\xff\xfe", "ok\\ufffd\\ufffd"},
      {"\xe2\x82", "\\ufffd\\ufffd"},
      {"\xe2\x82"
       "A",
       "\\ufffd\\ufffdA"},
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},
      {"\xf0\x9f\x98", "\\ufffd\\ufffd\\ufffd"},
      {"\xc3\xa9\xef\xbf\xbd", "\xc3\xa9\xef\xbf\xbd"},  // well-formed, U+FFFD included
      {"\x01\x1f\b\f\n\r\t\"\\", "\\u0001\\u001f\\b\\f\\n\\r\\t\\\"\\\\"},
  };
  for (const auto& c : cases) {
    std::string out;
    // Ill-formed bytes must be replaced during encoding, not raised as an exception by the
    // library's dump.
    ASSERT_NO_THROW(out = encodeJson(Json(c.raw)));
    EXPECT_EQ(out, "\"" + c.want + "\"");
    // Every output must read back, so the replacement always produces valid JSON.
    EXPECT_TRUE(parseJson(out).has_value()) << out;
  }
  // Keys get the same treatment.
  EXPECT_EQ(encodeJson(Json{{"k\xff", 1}}), "{\"k\\ufffd\":1}");
}

// Numbers with a fraction part or an exponent come out as Go writes a float64.
TEST(JsonEncode, FloatsInGoForm) {
  struct Case {
    double value;
    const char* want;
  };
  const Case cases[] = {
      {5.0, "5"},
      {-5.0, "-5"},
      {0.0, "0"},
      {0.1, "0.1"},
      {123456789.5, "123456789.5"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {-2.5e-10, "-2.5e-10"},
      {1e20, "100000000000000000000"},
      // Shortest digits padded with zeros, not the double's exact expansion.
      {1.2345678901234567e20, "123456789012345670000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {std::nan(""), "null"},
  };
  for (const auto& c : cases) {
    // The switch to exponent form happens only below 1e-6 and from 1e21 upward, and exponents
    // carry no leading zero. NaN has no JSON form and becomes null.
    EXPECT_EQ(encodeJson(Json(c.value)), c.want) << c.value;
  }
  auto doc = parseJson(R"({"price_usd": 5.0, "l": [1e-07, 2.50, 100]})");
  ASSERT_TRUE(doc.has_value());
  // After a parse, 5.0 prints as 5, 2.50 as 2.5 and 1e-07 as 1e-7, with keys sorted.
  EXPECT_EQ(encodeJson(*doc), R"({"l":[1e-7,2.5,100],"price_usd":5})");
  EXPECT_EQ(encodeIndented(*doc),
            "{\n  \"l\": [\n    1e-7,\n    2.5,\n    100\n  ],\n  \"price_usd\": 5\n}");
}

TEST(JsonRead, WrongTypesLeaveOnlyThatFieldUntouched) {
  Json doc = Json::parse(R"({"s": 5, "b": "yes", "i": 2.5, "l": ["a", 1], "m": {"k": 1},
                             "s2": "ok", "b2": true, "i2": 20808.0, "l2": ["x"], "m2": {"k": "v"},
                             "big": 99999999999})");
  // Each target starts at a known value so an untouched field can be told from an overwritten one.
  std::string s = "keep";
  bool b = true;
  int i = 7;
  std::vector<std::string> l = {"keep"};
  std::map<std::string, std::string> m = {{"keep", "1"}};
  EXPECT_FALSE(readString(doc, "s", s));
  EXPECT_FALSE(readBool(doc, "b", b));
  EXPECT_FALSE(readInt(doc, "i", i));
  // 99999999999 is a whole number but too large for the int target, so it is rejected like a
  // fraction.
  EXPECT_FALSE(readInt(doc, "big", i));
  // One non-string element rejects the whole list, and the old contents stay.
  EXPECT_FALSE(readStringList(doc, "l", l));
  EXPECT_FALSE(readStringMap(doc, "m", m));
  EXPECT_FALSE(readString(doc, "missing", s));
  EXPECT_EQ(s, "keep");
  EXPECT_TRUE(b);
  EXPECT_EQ(i, 7);
  EXPECT_EQ(l, std::vector<std::string>{"keep"});
  EXPECT_EQ(m.size(), 1u);

  EXPECT_TRUE(readString(doc, "s2", s));
  EXPECT_TRUE(readBool(doc, "b2", b));
  // A whole float such as 20808.0 is accepted as an int.
  EXPECT_TRUE(readInt(doc, "i2", i));
  EXPECT_TRUE(readStringList(doc, "l2", l));
  EXPECT_TRUE(readStringMap(doc, "m2", m));
  EXPECT_EQ(s, "ok");
  EXPECT_EQ(i, 20808);
  EXPECT_EQ(l, std::vector<std::string>{"x"});
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"k", "v"}}));

  // Readers on a non-object never throw.
  Json arr = Json::array({1, 2});
  // An array has no keys, so the reader returns false instead of throwing from the library's
  // object access.
  EXPECT_FALSE(readString(arr, "s", s));
}

// A float is taken as an integer only when it is whole and inside int64; the range is
// checked before any conversion.
TEST(JsonRead, WholeFloatsWithinInt64) {
  struct Case {
    double value;
    bool taken;
    int64_t want;
  };
  const Case cases[] = {
      {20808.0, true, 20808},
      {9.22e18, true, 9220000000000000000},
      {-9223372036854775808.0, true, INT64_MIN},
      {9223372036854775808.0, false, 0},
      {1e300, false, 0},
      {-1e300, false, 0},
      {2.5, false, 0},
      {std::numeric_limits<double>::infinity(), false, 0},
  };
  for (const auto& c : cases) {
    // 7 is the marker for "left untouched".
    int64_t got = 7;
    EXPECT_EQ(readInt(Json{{"v", c.value}}, "v", got), c.taken) << c.value;
    EXPECT_EQ(got, c.taken ? c.want : 7) << c.value;
    std::vector<int64_t> list = {7};
    // The list reader uses the same rule for each element.
    EXPECT_EQ(readIntList(Json{{"v", {c.value}}}, "v", list), c.taken) << c.value;
  }
  int narrow = 7;
  // 3e9 is whole and inside int64, yet it does not fit the narrower int target. The check is
  // against the destination type.
  EXPECT_FALSE(readInt(Json{{"v", 3e9}}, "v", narrow));
  EXPECT_EQ(narrow, 7);
}
