#pragma once
// URLs: cutting one into its parts, and percent-encoding. The parts are found here once;
// what counts as a valid host, port or scheme differs by caller (a deep link, a service
// base, a web address for the system's opener) and stays with the caller.

#include <optional>
#include <string>
#include <string_view>

namespace quillnet {

// "scheme://userinfo@host:port/path?query#fragment", cut without judging the parts.
struct UrlParts {
  std::string_view scheme;    // before the first "://"
  std::string_view userinfo;  // before the authority's last '@'; empty when there is none
  std::string_view host;      // an IPv6 literal without its brackets
  bool bracketedHost = false;
  // After the ':' that ends the host (the last ':' of a host not in brackets); may be empty
  // text. None when no ':' follows the host.
  std::optional<std::string_view> port;
  std::string_view path;                     // from the '/' that ends the authority
  std::optional<std::string_view> query;     // after the first '?', up to any '#'
  std::optional<std::string_view> fragment;  // after the first '#'
  // The host as the authority writes it: an IPv6 literal in its brackets.
  std::string_view writtenHost;
};

// The authority ends at the first '/', '?' or '#' after "://". None when there is no "://",
// or a host opened with '[' has no ']' or is followed by anything but ":port".
std::optional<UrlParts> splitUrl(std::string_view url);

// Decodes %XX escapes, with plusAsSpace "+" as a space too (form encoding). The strict form
// fails on a '%' without two hexadecimal digits after it, as a URL parser does; the lenient
// form keeps such a '%' as it is, as HTTP servers do with a request's target.
std::optional<std::string> percentDecodeStrict(std::string_view s, bool plusAsSpace);
std::string percentDecodeLenient(std::string_view s, bool plusAsSpace);

// Escapes every byte as %XX (upper-case digits) except the unreserved characters (letters,
// digits, "-._~") and those of `alsoKeep`; with spaceAsPlus a space becomes "+".
std::string percentEscape(std::string_view text, std::string_view alsoKeep = {},
                          bool spaceAsPlus = false);
// Percent-escapes everything but the unreserved characters, for one segment of a URL path.
std::string urlEscapePathSegment(std::string_view text);
// Form-style escaping of a query key or value: as the segment escape, but space is "+".
std::string urlQueryEscape(std::string_view text);

}  // namespace quillnet
