/*
 * Cuts a URL into views of its text, and converts between raw bytes and percent-escaped form.
 * splitUrl returns views into its argument, so the input must outlive the result. It peels the
 * fragment, then the query, then the path off the text before splitting userinfo, host and port
 * out of the authority. The escape and decode functions rely on the hex helpers of util/strings.
 */
#include "util/url.h"

#include "util/strings.h"

namespace quillnet {

std::optional<UrlParts> splitUrl(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  UrlParts out;
  out.scheme = url.substr(0, sep);
  std::string_view rest = url.substr(sep + 3);

  // The fragment is cut first, so a '?' after the '#' stays in the fragment.
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    out.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    out.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view authority = rest.substr(0, rest.find('/'));
  out.path = rest.substr(authority.size());

  // The last '@' is the one used, so an '@' inside the userinfo stays there.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    out.userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
  }
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.bracketedHost = true;
    out.host = authority.substr(1, close - 1);
    out.writtenHost = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      out.port = after.substr(1);
    }
    return out;
  }
  // The last ':' splits the authority, so "a:b:80" gives host "a:b" and port "80".
  if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    out.port = authority.substr(colon + 1);
    authority = authority.substr(0, colon);
  }
  out.host = authority;
  out.writtenHost = authority;
  return out;
}

std::optional<std::string> percentDecodeStrict(std::string_view s, bool plusAsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Two characters must follow the '%', so a "%4" at the end fails.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexDigitValue(s[i + 1]), lo = hexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // plusAsSpace does not apply to decoded bytes, so "%2B" stays a '+'.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += (c == '+' && plusAsSpace) ? ' ' : c;
    }
  }
  return out;
}

std::string percentDecodeLenient(std::string_view s, bool plusAsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // A '%' without two hex digits after it falls through and is copied as it is.
    if (c == '%' && i + 2 < s.size()) {
      const int hi = hexDigitValue(s[i + 1]), lo = hexDigitValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (c == '+' && plusAsSpace) ? ' ' : c;
  }
  return out;
}

std::string percentEscape(std::string_view text, std::string_view alsoKeep, bool spaceAsPlus) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved || alsoKeep.find(c) != std::string_view::npos) {
      out += c;
    } else if (spaceAsPlus && c == ' ') {
      out += '+';
    } else {
      out += '%';
      appendHexByte(out, static_cast<unsigned char>(c), HexCase::kUpper);
    }
  }
  return out;
}

std::string urlEscapePathSegment(std::string_view text) {
  return percentEscape(text);
}

std::string urlQueryEscape(std::string_view text) {
  return percentEscape(text, {}, true);
}

}  // namespace quillnet
