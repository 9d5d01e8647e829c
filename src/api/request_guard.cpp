#include "api/request_guard.h"

#include <string>

namespace quillnet {

bool tokenMatches(std::string_view header, std::string_view csrf) {
  if (csrf.empty() || header.size() != csrf.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < csrf.size(); ++i) {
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
      [[fallthrough]];
    case Guard::kToken:
      return tokenMatches(tokenHeader, csrf);
  }
  return false;
}

bool hostAllowed(std::string_view hostHeader, int port) {
  std::string p = ":" + std::to_string(port);
  return hostHeader == "127.0.0.1" + p || hostHeader == "localhost" + p;
}

bool originAllowed(std::optional<std::string_view> origin, int port) {
  if (!origin) return true;
  std::string p = ":" + std::to_string(port);
  return *origin == "http://127.0.0.1" + p || *origin == "http://localhost" + p;
}

}  // namespace quillnet
