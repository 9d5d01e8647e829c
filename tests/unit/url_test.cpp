/*
 * Checks the URL helpers from util/url.h against tables of inputs and expected results. splitUrl's
 * pieces are copied into owned Split records, so a whole expected split can be compared with one
 * ==, and show prints both sides when a case fails. The percent-decoding table runs each input
 * through the strict and the lenient decoder side by side. The escaping table also decodes each
 * escaped result strictly, to confirm the round trip.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/url.h"

namespace quillnet {
namespace {

// What splitUrl gives, in one record a case can state.
struct Split {
  Split(std::string scheme_, std::string userinfo_ = "", std::string host_ = "",
        std::string writtenHost_ = "", bool bracketed_ = false,
        std::optional<std::string> port_ = std::nullopt, std::string path_ = "",
        std::optional<std::string> query_ = std::nullopt,
        std::optional<std::string> fragment_ = std::nullopt)
      : scheme(std::move(scheme_)),
        userinfo(std::move(userinfo_)),
        host(std::move(host_)),
        writtenHost(std::move(writtenHost_)),
        bracketed(bracketed_),
        port(std::move(port_)),
        path(std::move(path_)),
        query(std::move(query_)),
        fragment(std::move(fragment_)) {}
  // host is the host without IPv6 brackets and writtenHost is the host as the URL spells it. In
  // these cases the two differ only for a bracketed host.
  std::string scheme, userinfo, host, writtenHost;
  bool bracketed;
  std::optional<std::string> port;
  std::string path;
  std::optional<std::string> query, fragment;
  // Defaulted equality compares every field, which lets EXPECT_EQ compare whole splits, including
  // the nullopt of a refused URL.
  bool operator==(const Split&) const = default;
};

// Returns nullopt when splitUrl refuses the URL. Otherwise it copies each view into an owned
// string, so the record no longer depends on the caller's text.
std::optional<Split> split(std::string_view url) {
  const auto p = splitUrl(url);
  if (!p) return std::nullopt;
  // An absent view stays nullopt, and a present one, even an empty one, becomes an owned string.
  auto opt = [](std::optional<std::string_view> v) {
    return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
  };
  return Split{std::string(p->scheme), std::string(p->userinfo),
               std::string(p->host),   std::string(p->writtenHost),
               p->bracketedHost,       opt(p->port),
               std::string(p->path),   opt(p->query),
               opt(p->fragment)};
}

// Renders a split on one line for failure messages. Absent optional parts print as "(none)" so
// they stay distinct from empty ones, and a refused URL prints "none".
std::string show(const std::optional<Split>& s) {
  if (!s) return "none";
  return "scheme=" + s->scheme + " userinfo=" + s->userinfo + " host=" + s->host +
         " written=" + s->writtenHost + (s->bracketed ? " [bracketed]" : "") +
         " port=" + s->port.value_or("(none)") + " path=" + s->path +
         " query=" + s->query.value_or("(none)") + " fragment=" + s->fragment.value_or("(none)");
}

TEST(SplitUrl, CutsEveryPart) {
  using S = std::optional<Split>;
  using O = std::optional<std::string>;
  // A named nullopt, so cases can write none both for an absent port, query or fragment and for a
  // URL that splitUrl refuses.
  const std::nullopt_t none = std::nullopt;
  struct Case {
    std::string_view url;
    S want;
  };
  // The last two URLs have no "//" after a scheme, and splitUrl must refuse both. In "a@b@c/" the
  // userinfo runs up to the last '@'.
  for (const Case& c : {
           Case{"https://h.example", Split{"https", "", "h.example", "h.example"}},
           Case{"https://203.0.113.10:9443",
                Split{"https", "", "203.0.113.10", "203.0.113.10", false, O("9443")}},
           Case{"https://h.example:9443/a/b?c=d&e#f",
                Split{"https", "", "h.example", "h.example", false, O("9443"), "/a/b", O("c=d&e"),
                      O("f")}},
           Case{"https://user:pw@h:8443/p",
                Split{"https", "user:pw", "h", "h", false, O("8443"), "/p"}},
           Case{"https://a@b@c/", Split{"https", "a@b", "c", "c", false, none, "/"}},
           // An IPv6 literal: without its brackets as a host, with them as written.
           Case{"https://[::1]:443/", Split{"https", "", "::1", "[::1]", true, O("443"), "/"}},
           Case{"https://[::1]", Split{"https", "", "::1", "[::1]", true}},
           Case{"https://[::1/", none},
           Case{"https://[::1]x/", none},
           // A ':' with nothing after it is an empty port, not none.
           Case{"https://h:/", Split{"https", "", "h", "h", false, O(""), "/"}},
           // The authority ends at '?' or '#' as well as '/'.
           Case{"https://h?x/y#z", Split{"https", "", "h", "h", false, none, "", O("x/y"), O("z")}},
           Case{"https://h#a?b", Split{"https", "", "h", "h", false, none, "", none, O("a?b")}},
           // Outside brackets the port follows the last ':'.
           Case{"quillnet://a:b:80/?token=x",
                Split{"quillnet", "", "a:b", "a:b", false, O("80"), "/", O("token=x")}},
           Case{"https://", Split{"https"}},
           Case{"https:///x", Split{"https", "", "", "", false, none, "/x"}},
           Case{"h.example", none},
           Case{"mailto:a@b.example", none},
       }) {
    const auto got = split(c.url);
    EXPECT_EQ(got, c.want) << c.url << "\n got  " << show(got) << "\n want " << show(c.want);
  }
}

// The strict decoder refuses a '%' without two hexadecimal digits (as a URL parser does);
// the lenient one keeps it as written (as a server does with a request's target).
TEST(PercentDecode, StrictRefusesWhatLenientKeeps) {
  struct Case {
    std::string_view in;
    bool plusAsSpace;
    std::optional<std::string> strict;
    std::string lenient;
  };
  for (const Case& c : {
           // The strict column is nullopt wherever that decoder refuses. The lenient column keeps
           // a bad '%' as written and carries on after it: in "%%41" the first '%' stays and "%41"
           // still decodes, giving "%A". "%00" shows a NUL byte does not cut the result short.
           Case{"a%20b", false, "a b", "a b"},
           Case{"%C3%A9%c3%a9", false, "\xC3\xA9\xC3\xA9", "\xC3\xA9\xC3\xA9"},
           Case{"a+b", true, "a b", "a b"},
           Case{"a+b", false, "a+b", "a+b"},
           Case{"%2B", true, "+", "+"},  // an escaped plus stays a plus
           Case{"%4", false, std::nullopt, "%4"},
           Case{"%zz", false, std::nullopt, "%zz"},
           Case{"100%", false, std::nullopt, "100%"},
           Case{"%%41", false, std::nullopt, "%A"},
           Case{"%00", false, std::string(1, '\0'), std::string(1, '\0')},
           Case{"", true, "", ""},
       }) {
    EXPECT_EQ(percentDecodeStrict(c.in, c.plusAsSpace), c.strict) << c.in;
    EXPECT_EQ(percentDecodeLenient(c.in, c.plusAsSpace), c.lenient) << c.in;
  }
}

TEST(PercentEscape, KeepsUnreservedAndWhatTheCallerNames) {
  struct Case {
    std::string_view in, alsoKeep;
    bool spaceAsPlus;
    std::string_view want;
  };
  // Letters, digits and "-._~" are always kept, as is anything in alsoKeep. Every other byte
  // becomes '%' and two uppercase hex digits. With spaceAsPlus, a space becomes '+' and a literal
  // '+' is escaped, so it cannot be read back as a space.
  for (const Case& c : {
           Case{"Az09-._~", "", false, "Az09-._~"},
           Case{"a b", "", false, "a%20b"},
           Case{"a b", "", true, "a+b"},
           Case{"a+b", "", true, "a%2Bb"},
           Case{"a/b", "", false, "a%2Fb"},
           Case{"/a/b c", "/", false, "/a/b%20c"},
           Case{"$&+:=@;", "$&+:=@", false, "$&+:=@%3B"},
           Case{"\xC3\xA9%", "", false, "%C3%A9%25"},
           Case{std::string_view("\0\n", 2), "", false, "%00%0A"},
       }) {
    EXPECT_EQ(percentEscape(c.in, c.alsoKeep, c.spaceAsPlus), c.want) << c.in;
    // Strict decoding of the expected text with the same flag must give the input back, including
    // the NUL byte of the last case.
    EXPECT_EQ(percentDecodeStrict(c.want, c.spaceAsPlus), std::string(c.in)) << c.in;
  }
  // A path segment escapes '/' and writes a space as %20, while a query component writes the space
  // as '+'.
  EXPECT_EQ(urlEscapePathSegment("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(urlQueryEscape("a b/c"), "a+b%2Fc");
}

}  // namespace
}  // namespace quillnet
