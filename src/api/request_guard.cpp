/*
 * Decides whether a request to the loopback control server may go on: host and origin checks
 * against the server's own port, the access key from the query, a header or a cookie, and the
 * per-route request token. tokenMatches is the shared comparison that guardPasses and accessFor
 * both build on, and cookieValues hands accessFor the candidate cookie values.
 */
#include "api/request_guard.h"

#include <string>

#include "util/strings.h"

namespace quillnet {

bool tokenMatches(std::string_view header, std::string_view csrf) {
  // A length mismatch returns at once, so only the length shows through timing; an empty token
  // never matches, even against an empty header.
  if (csrf.empty() || header.size() != csrf.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < csrf.size(); ++i) {
    // Every byte's XOR is folded into diff with no early exit, so the loop's time does not depend
    // on where the first difference lies.
    diff |= static_cast<unsigned char>(header[i] ^ csrf[i]);
  }
  return diff == 0;
}

bool guardPasses(Guard guard, std::string_view method, std::string_view tokenHeader,
                 std::string_view csrf) {
  switch (guard) {
    case Guard::kNone:
      return true;
    case Guard::kPostAndToken:
      if (method != "POST") return false;
      // kPostAndToken adds the method check and then falls through to the token check it shares
      // with kToken.
      [[fallthrough]];
    case Guard::kToken:
      return tokenMatches(tokenHeader, csrf);
  }
  // Reached only for a Guard value outside the three listed, which is refused.
  return false;
}

std::vector<std::string_view> cookieValues(std::string_view cookieHeader, std::string_view name) {
  std::vector<std::string_view> out;
  while (!cookieHeader.empty()) {
    const size_t semi = cookieHeader.find(';');
    const std::string_view pair = cookieHeader.substr(0, semi);
    // What follows the ';' is kept for the next round; the last pair takes the rest and empties
    // the header, ending the loop. Example: "a=1; b=2" gives "a=1", then " b=2".
    cookieHeader =
        semi == std::string_view::npos ? std::string_view() : cookieHeader.substr(semi + 1);
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    if (trimHttpSpace(pair.substr(0, eq)) != name) continue;
    std::string_view value = trimHttpSpace(pair.substr(eq + 1));
    // "\"x\"" becomes "x"; a lone quote or an unquoted value is left as it is.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    out.push_back(value);
  }
  return out;
}

Access accessFor(const RequestHead& head, std::string_view key) {
  // The same comparison in constant time as the request token's; an empty key lets no one in.
  if (head.path == "/") {
    auto k = head.query.find("k");
    if (k != head.query.end() && tokenMatches(k->second, key)) return Access::kEnter;
  }
  // Matches are OR-ed in without leaving the loop, so every x-quillnet-key header and every access
  // cookie is compared.
  bool presented = false;
  for (const auto& [name, value] : head.headers) {
    if (name == "x-quillnet-key") {
      presented |= tokenMatches(value, key);
    } else if (name == "cookie") {
      // A browser may hold another program's cookie of this name too: cookies are kept per
      // host, not per port.
      for (std::string_view v : cookieValues(value, kAccessCookie))
        presented |= tokenMatches(v, key);
    }
  }
  // kOpenPath passes without a key; any other path, "/" with a wrong or missing k included, is
  // refused.
  if (presented || head.path == kOpenPath) return Access::kAllowed;
  return Access::kRefused;
}

std::vector<std::pair<std::string, std::string>> enterHeaders(std::string_view key) {
  return {{"Set-Cookie", std::string(kAccessCookie) + "=" + std::string(key) +
                             "; Path=/; HttpOnly; SameSite=Strict"},
          {"Cache-Control", "no-store"},
          {"Referrer-Policy", "no-referrer"},
          // The forward needs no script nor anything else.
          {"Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'"}};
}

bool hostAllowed(std::string_view hostHeader, int port) {
  std::string p = ":" + std::to_string(port);
  return hostHeader == "127.0.0.1" + p || hostHeader == "localhost" + p;
}

bool originAllowed(std::optional<std::string_view> origin, int port) {
  // A request with no Origin header passes.
  if (!origin) return true;
  std::string p = ":" + std::to_string(port);
  return *origin == "http://127.0.0.1" + p || *origin == "http://localhost" + p;
}

}  // namespace quillnet
