// Arbitrary text through the subscription parser: it must never fail or crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/token.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = quillnet::ParseToken(text, "https://api.fuzz.example/", "https://builtin.example");
  // The base never ends with "/" and the token is never longer than the input.
  if ((!t.base.empty() && t.base.back() == '/') || t.token.size() > text.size()) __builtin_trap();
  (void)quillnet::deepLinkToken(text);
  return 0;
}
