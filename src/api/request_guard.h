#pragma once
// Who may talk to the control server: checks that run before any route does its work.

#include <optional>
#include <string_view>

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

// A page elsewhere can point its own host name at 127.0.0.1 (DNS rebinding) and would then
// count as same-origin; only our own loopback names with our port are accepted.
bool hostAllowed(std::string_view hostHeader, int port);

// A request sent by a page of another origin carries that origin; ours or none passes.
bool originAllowed(std::optional<std::string_view> origin, int port);

}  // namespace quillnet
