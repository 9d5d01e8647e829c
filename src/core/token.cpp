/*
 * Extracts the subscription base and token from what the user pasted: a deep link carrying a token
 * query value, an http(s) URL containing "/sub/", or a bare token. ParseToken tries those forms in
 * that order, and deepLinkToken validates the whole link before reading its query.
 */
#include "core/token.h"

#include <optional>

#include "util/strings.h"
#include "util/url.h"

namespace quillnet {
namespace {

// The query of a deep link, after the validation a strict URL parser does: no control
// characters, well-formed escapes in host, path and fragment, a numeric port.
std::optional<std::string> validatedRawQuery(std::string_view text) {
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    // Any control character, including tab or newline, rejects the whole link.
    if (u < 0x20 || u == 0x7f) return std::nullopt;
  }
  const auto url = splitUrl(text);
  if (!url) return std::nullopt;
  if (!percentDecodeStrict(url->path, false) ||
      !percentDecodeStrict(url->fragment.value_or(""), false)) {
    return std::nullopt;
  }
  for (char c : url->port.value_or("")) {
    // An empty port passes; any non-digit rejects the link.
    if (c < '0' || c > '9') return std::nullopt;
  }
  if (!percentDecodeStrict(url->host, false)) return std::nullopt;
  for (char c : url->host) {
    if (c == ' ' || c == '<' || c == '>' || c == '"' || c == '{' || c == '}' || c == '|' ||
        c == '\\' || c == '^' || c == '`') {
      return std::nullopt;
    }
  }
  return std::string(url->query.value_or(""));
}

// First value of `key` by the form rules: pairs split on "&", a pair holding ";" or a bad
// escape is skipped, "+" is a space.
std::string firstQueryValue(std::string_view rawQuery, std::string_view key) {
  for (const auto& pair : splitString(rawQuery, '&')) {
    // Blank pairs and pairs containing ";" are skipped.
    if (pair.empty() || pair.find(';') != std::string::npos) continue;
    auto eq = pair.find('=');
    const auto k = percentDecodeStrict(std::string_view(pair).substr(0, eq), true);
    if (!k) continue;
    // A pair without "=" counts as the key with an empty value.
    std::optional<std::string> v = std::string();
    if (eq != std::string::npos)
      v = percentDecodeStrict(std::string_view(pair).substr(eq + 1), true);
    if (!v) continue;
    // Only the first matching pair counts, even when its value is empty: "token&token=x" gives "".
    if (*k == key) return *v;
  }
  return {};
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string deepLinkToken(std::string_view text) {
  // Texts of ten characters or fewer are rejected before any parsing.
  if (text.size() <= 10 || !startsWith(text, kDeepLinkScheme)) return {};
  const auto rawQuery = validatedRawQuery(text);
  if (!rawQuery) return {};
  std::string value = firstQueryValue(*rawQuery, "token");
  return std::string(trimSpace(value));
}

ParsedToken ParseToken(std::string_view input, std::string_view defaultBase,
                       std::string_view builtinDefaultBase) {
  std::string_view work = trimSpace(input);
  std::string_view base = defaultBase.empty() ? builtinDefaultBase : defaultBase;
  std::string fallback(trimRightChars(base, "/"));
  if (work.empty()) return {fallback, ""};

  // A deep link with no usable token falls through and is treated as a URL or a bare token.
  if (std::string v = deepLinkToken(work); !v.empty()) {
    return {fallback, std::string(trimChars(v, "/"))};
  }

  if (startsWith(work, "http://") || startsWith(work, "https://")) {
    if (auto p = work.find("/sub/"); p != std::string_view::npos) {
      return {std::string(trimRightChars(work.substr(0, p), "/")),
              std::string(trimChars(work.substr(p + 5), "/"))};
    }
  }
  // Anything else is the token itself, with surrounding slashes trimmed, paired with the default
  // base.
  return {fallback, std::string(trimChars(work, "/"))};
}

}  // namespace quillnet
