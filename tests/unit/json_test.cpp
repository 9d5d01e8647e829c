#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "util/json.h"

using namespace quillnet;

TEST(JsonDecode, MalformedInputsAreErrorsNotExceptions) {
  struct Case {
    const char* name;
    std::string text;
  };
  std::string deep(600, '[');
  deep += std::string(600, ']');
  std::string deepInString = "\"" + std::string(2000, '[') + "\"";
  const Case cases[] = {
      {"empty", ""},
      {"truncated", "{\"a\": [1, 2"},
      {"trailing garbage", "{} x"},
      {"invalid utf-8", "{\"a\": \"\xff\xfe\"}"},
      {"overlong utf-8", "\"\xc0\xaf\""},
      {"nesting past 512", deep},
      {"lone surrogate escape", "\"\\ud800\""},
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
  std::string atLimit = std::string(512, '[') + std::string(512, ']');
  EXPECT_TRUE(parseJson(atLimit).has_value());
}

TEST(JsonDecode, FirstValueOfBodyIgnoresTheRest) {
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
  EXPECT_EQ(encodeJson(record), "{\"zeta\":1,\"alpha\":2}");

  // Line and paragraph separators break JavaScript string literals.
  EXPECT_EQ(encodeJson(Json("a\u2028b\u2029c")), "\"a\\u2028b\\u2029c\"");
  EXPECT_EQ(encodeJson(Json(std::vector<int>{})), "[]");
  EXPECT_EQ(encodeIndented(Json{{"a", 1}, {"b", Json::array()}}), "{\n  \"a\": 1,\n  \"b\": []\n}");
}

TEST(JsonEncode, InvalidUtf8IsReplacedNotThrown) {
  Json v = {{"k", std::string("ok\xff\xfe")}};
  std::string out;
  ASSERT_NO_THROW(out = encodeJson(v));
  EXPECT_EQ(out, "{\"k\":\"ok\xEF\xBF\xBD\xEF\xBF\xBD\"}");
  EXPECT_TRUE(parseJson(out).has_value());
}

TEST(JsonRead, WrongTypesLeaveOnlyThatFieldUntouched) {
  Json doc = Json::parse(R"({"s": 5, "b": "yes", "i": 2.5, "l": ["a", 1], "m": {"k": 1},
                             "s2": "ok", "b2": true, "i2": 20808.0, "l2": ["x"], "m2": {"k": "v"},
                             "big": 99999999999})");
  std::string s = "keep";
  bool b = true;
  int i = 7;
  std::vector<std::string> l = {"keep"};
  std::map<std::string, std::string> m = {{"keep", "1"}};
  EXPECT_FALSE(readString(doc, "s", s));
  EXPECT_FALSE(readBool(doc, "b", b));
  EXPECT_FALSE(readInt(doc, "i", i));
  EXPECT_FALSE(readInt(doc, "big", i));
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
  EXPECT_TRUE(readInt(doc, "i2", i));
  EXPECT_TRUE(readStringList(doc, "l2", l));
  EXPECT_TRUE(readStringMap(doc, "m2", m));
  EXPECT_EQ(s, "ok");
  EXPECT_EQ(i, 20808);
  EXPECT_EQ(l, std::vector<std::string>{"x"});
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"k", "v"}}));

  // Readers on a non-object never throw.
  Json arr = Json::array({1, 2});
  EXPECT_FALSE(readString(arr, "s", s));
}
