#pragma once
// Who may talk to the control server: checks that run before any route does its work.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/http_message.h"

namespace quillnet {

enum class Guard {
  kNone,          // open to any caller (the page, the logo, the state)
  kToken,         // the per-run request token, any method
  kPostAndToken,  // method exactly "POST" and the token
};

// Compares the "X-CSRF-Token" header with the run's token in constant time.
bool tokenMatches(std::string_view header, std::string_view csrf);

bool guardPasses(Guard guard, std::string_view method, std::string_view tokenHeader,
                 std::string_view csrf);

// The per-run access key. Loopback is shared by every account of the machine, so only the
// user's own files (the address file) and the window the program opens know the key: the
// window presents it once in the address ("/?k=KEY") and gets it back as a cookie; programs
// send it in the header kAccessKeyHeader (util/page_address.h).
inline constexpr std::string_view kAccessCookie = "quillnet_key";
// The one path served without the key: the logo holds nothing of the user's.
inline constexpr std::string_view kOpenPath = "/logo.png";

// The values of the cookie `name` in one Cookie header ("a=1; b=2"), in order. Pairs without
// "=" are skipped; surrounding white space and a pair of double quotes around a value are
// taken off.
std::vector<std::string_view> cookieValues(std::string_view cookieHeader, std::string_view name);

enum class Access {
  kAllowed,  // the request carries the key (or asks for the open path)
  kEnter,    // "/" with the right key in its query: set the cookie and send the window to "/"
  kRefused,  // 403, whatever the path
};
Access accessFor(const RequestHead& head, std::string_view key);

// The reply that turns "/?k=KEY" into the cookie: a small page (kEnterPage) that sets it and
// forwards to "/" at once, so the key leaves the address bar (a forward without delay takes
// the place of its history entry). Not a redirect: the window may start from a local launch
// file, and a browser counts the whole redirect chain of such a start as cross-site, so it
// would withhold the SameSite=Strict cookie from "/". The page's own forward starts from
// this origin, and the cookie goes along.
std::vector<std::pair<std::string, std::string>> enterHeaders(std::string_view key);
inline constexpr std::string_view kEnterContentType = "text/html; charset=utf-8";
inline constexpr std::string_view kEnterPage =
    "<!doctype html><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" content=\"0; url=/\">"
    "<title>Quillnet</title><a href=\"/\">Quillnet</a>\n";

// A page elsewhere can point its own host name at 127.0.0.1 (DNS rebinding) and would then
// count as same-origin; only our own loopback names with our port are accepted.
bool hostAllowed(std::string_view hostHeader, int port);

// A request sent by a page of another origin carries that origin; ours or none passes.
bool originAllowed(std::optional<std::string_view> origin, int port);

}  // namespace quillnet
