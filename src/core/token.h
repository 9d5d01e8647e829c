#pragma once
// Subscription text -> (preferred service base, token). Pure; never fails.

#include <string>
#include <string_view>

namespace quillnet {

struct ParsedToken {
  std::string base;   // no trailing "/"
  std::string token;  // may be empty: no subscription
  bool operator==(const ParsedToken&) const = default;
};

// `defaultBase` is the service's default API base; when it is empty, `builtinDefaultBase` is
// used instead (callers pass the first built-in endpoint of their settings).
ParsedToken ParseToken(std::string_view input, std::string_view defaultBase,
                       std::string_view builtinDefaultBase);

// The "token" query parameter of a "quillnet://" deep link, trimmed; empty when the text
// is no deep link, does not parse, or carries no usable value.
std::string deepLinkToken(std::string_view text);

inline constexpr std::string_view kDeepLinkScheme = "quillnet://";

}  // namespace quillnet
