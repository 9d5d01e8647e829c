#pragma once
// The control page's address as the address file holds it: the server's base address and
// the run's access key, "http://127.0.0.1:PORT/?k=KEY". The window opens it whole (and so
// gets the key's cookie); programs talk to the base and send the key in a header.

#include <optional>
#include <string>
#include <string_view>

namespace quillnet {

inline constexpr std::string_view kPageKeyMark = "/?k=";
// The header that carries the access key for programs (they have no cookie).
inline constexpr std::string_view kAccessKeyHeader = "X-Quillnet-Key";

struct PageAddress {
  std::string base;  // "http://127.0.0.1:PORT"
  std::string key;   // empty when the address names none
  std::string full;  // what the window opens
};

// Splits at the first "/?k="; an address without it is all base.
PageAddress splitPageAddress(std::string_view address);

// The address in `text` (white space around it ignored) when it has exactly the form the
// program writes: "http://127.0.0.1:PORT/?k=KEY" (KEY lower-case hexadecimal) or the bare
// "http://127.0.0.1:PORT"; none for another host, no port, or anything else after it.
std::optional<PageAddress> parsePageAddress(std::string_view text);

}  // namespace quillnet
