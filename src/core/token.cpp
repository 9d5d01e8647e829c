#include "core/token.h"

#include <optional>

#include "util/strings.h"

namespace quillnet {
namespace {

// The parts of a URL that a deep link needs, with the validation a strict URL parser does:
// no control characters, well-formed escapes in host, path and fragment, a numeric port.
struct UrlParts {
  std::string rawQuery;
};

std::optional<UrlParts> parseUrl(std::string_view text) {
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return std::nullopt;
  }
  auto schemeEnd = text.find("://");
  if (schemeEnd == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(schemeEnd + 3);

  std::string_view fragment;
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    fragment = rest.substr(h + 1);
    rest = rest.substr(0, h);
  }
  UrlParts parts;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    parts.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  std::string_view authority = rest.substr(0, rest.find('/'));
  std::string_view path =
      authority.size() < rest.size() ? rest.substr(authority.size()) : std::string_view();

  std::string scratch;
  if (!percentDecode(path, false, scratch) || !percentDecode(fragment, false, scratch)) {
    return std::nullopt;
  }
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  if (!percentDecode(host, false, scratch)) return std::nullopt;
  for (char c : host) {
    if (c == ' ' || c == '<' || c == '>' || c == '"' || c == '{' || c == '}' || c == '|' ||
        c == '\\' || c == '^' || c == '`') {
      return std::nullopt;
    }
  }
  return parts;
}

// First value of `key` by the form rules: pairs split on "&", a pair holding ";" or a bad
// escape is skipped, "+" is a space.
std::string firstQueryValue(std::string_view rawQuery, std::string_view key) {
  for (const auto& pair : splitString(rawQuery, '&')) {
    if (pair.empty() || pair.find(';') != std::string::npos) continue;
    auto eq = pair.find('=');
    std::string k, v;
    if (!percentDecode(std::string_view(pair).substr(0, eq), true, k)) continue;
    if (eq != std::string::npos && !percentDecode(std::string_view(pair).substr(eq + 1), true, v)) {
      continue;
    }
    if (k == key) return v;
  }
  return {};
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string deepLinkToken(std::string_view text) {
  if (text.size() <= 10 || !startsWith(text, kDeepLinkScheme)) return {};
  auto url = parseUrl(text);
  if (!url) return {};
  std::string value = firstQueryValue(url->rawQuery, "token");
  return std::string(trimSpace(value));
}

ParsedToken ParseToken(std::string_view input, std::string_view defaultBase,
                       std::string_view builtinDefaultBase) {
  std::string_view work = trimSpace(input);
  std::string_view base = defaultBase.empty() ? builtinDefaultBase : defaultBase;
  std::string fallback(trimRightChars(base, "/"));
  if (work.empty()) return {fallback, ""};

  if (std::string v = deepLinkToken(work); !v.empty()) {
    return {fallback, std::string(trimChars(v, "/"))};
  }

  if (startsWith(work, "http://") || startsWith(work, "https://")) {
    if (auto p = work.find("/sub/"); p != std::string_view::npos) {
      return {std::string(trimRightChars(work.substr(0, p), "/")),
              std::string(trimChars(work.substr(p + 5), "/"))};
    }
  }
  return {fallback, std::string(trimChars(work, "/"))};
}

}  // namespace quillnet
