#include <gtest/gtest.h>

#include "core/token.h"

using namespace quillnet;

namespace {
constexpr const char* kBuiltin = "https://api.builtin.example";
constexpr const char* kDefault = "https://api.default.example";
}  // namespace

TEST(ParseToken, Forms) {
  struct Case {
    std::string input;
    std::string base;
    std::string token;
  };
  const Case cases[] = {
      {"", kDefault, ""},
      {" \t\n ", kDefault, ""},
      {"  abc123/ \n", kDefault, "abc123"},
      {"https://vpn.example/sub/abc123/", "https://vpn.example", "abc123"},
      {"http://vpn.example:8080/panel/sub/abc123", "http://vpn.example:8080/panel", "abc123"},
      {"https://vpn.example/sub/", "https://vpn.example", ""},
      {"https://vpn.example/sub/abc?x=1#f", "https://vpn.example", "abc?x=1#f"},
      {"https://vpn.example//sub/abc", "https://vpn.example", "abc"},
      {"https://vpn.example/profile/abc", kDefault, "https://vpn.example/profile/abc"},
      {"HTTPS://vpn.example/sub/abc", kDefault, "HTTPS://vpn.example/sub/abc"},
      {"quillnet://connect?token=abc%2Fdef/", kDefault, "abc/def"},
      {"quillnet://connect?token=a+b&token=second", kDefault, "a b"},
      {"quillnet://connect?x=1", kDefault, "quillnet://connect?x=1"},
      {"quillnet://connect?token=%20%20", kDefault, "quillnet://connect?token=%20%20"},
      // The link's own query is decoded by form rules: a bad pair is skipped, not fatal.
      {"quillnet://c?token=%zz&token=ok", kDefault, "ok"},
      // Does not parse as a URL (bad port): taken whole.
      {"quillnet://host:port?token=abc", kDefault, "quillnet://host:port?token=abc"},
      // Not a deep link: too short, or a scheme in capitals.
      {"quillnet://", kDefault, "quillnet:"},
      {"QUILLNET://c?token=abc", kDefault, "QUILLNET://c?token=abc"},
      // Deep links never change the base, even when they hold a subscription link.
      {"quillnet://c?token=https://other.example/sub/xyz", kDefault,
       "https://other.example/sub/xyz"},
  };
  for (const auto& c : cases) {
    ParsedToken got = ParseToken(c.input, kDefault, kBuiltin);
    EXPECT_EQ(got.base, c.base) << "input: " << c.input;
    EXPECT_EQ(got.token, c.token) << "input: " << c.input;
  }
}

TEST(ParseToken, DefaultBase) {
  EXPECT_EQ(ParseToken("t", "https://d.example///", kBuiltin).base, "https://d.example");
  EXPECT_EQ(ParseToken("t", "", kBuiltin).base, kBuiltin);
}

TEST(ParseToken, HostileInputs) {
  std::string huge(1 << 20, 'a');
  EXPECT_EQ(ParseToken(huge, kDefault, kBuiltin).token.size(), huge.size());
  std::string controls = std::string("quillnet://c?token=a\x01") + "b";
  EXPECT_EQ(ParseToken(controls, kDefault, kBuiltin).token, controls);  // does not parse
  std::string manySubs;
  for (int i = 0; i < 10000; ++i) manySubs += "/sub/";
  ParsedToken t = ParseToken("https://h.example" + manySubs, kDefault, kBuiltin);
  EXPECT_EQ(t.base, "https://h.example");
  // Everything after the first "/sub/" is the token, inner slashes included.
  EXPECT_TRUE(t.token.size() == manySubs.size() - 7 && t.token.rfind("sub//sub", 0) == 0);
  EXPECT_EQ(ParseToken("quillnet://[::1?token=a", kDefault, kBuiltin).token,
            "quillnet://[::1?token=a");
}

TEST(DeepLinkToken, OnlyUsableTokens) {
  EXPECT_EQ(deepLinkToken("quillnet://c?token=%20abc%20"), "abc");
  EXPECT_EQ(deepLinkToken("quillnet://c?token="), "");
  EXPECT_EQ(deepLinkToken("quillnet://c"), "");
  EXPECT_EQ(deepLinkToken("https://c?token=abc"), "");
}
