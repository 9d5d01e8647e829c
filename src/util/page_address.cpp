/*
 * Turns the control page's address into its base and key. splitPageAddress cuts whatever it is
 * given at the key mark without checking it, while parsePageAddress accepts only the exact
 * loopback form and returns nothing for anything else.
 */
#include "util/page_address.h"

#include <algorithm>

#include "util/strings.h"

namespace quillnet {

PageAddress splitPageAddress(std::string_view address) {
  const size_t mark = address.find(kPageKeyMark);
  if (mark == std::string_view::npos) return {std::string(address), {}, std::string(address)};
  return {std::string(address.substr(0, mark)),
          std::string(address.substr(mark + kPageKeyMark.size())), std::string(address)};
}

namespace {

constexpr std::string_view kLoopbackPrefix = "http://127.0.0.1:";

bool allOf(std::string_view s, std::string_view chars) {
  return !s.empty() && s.find_first_not_of(chars) == std::string_view::npos;
}

}  // namespace

std::optional<PageAddress> parsePageAddress(std::string_view text) {
  text = trimSpace(text);
  if (text.rfind(kLoopbackPrefix, 0) != 0) return std::nullopt;
  std::string_view rest = text.substr(kLoopbackPrefix.size());
  // With no "/" find gives npos, which min turns into the end, so the whole rest is taken as the
  // port.
  const size_t portEnd = std::min(rest.find('/'), rest.size());
  const std::string_view port = rest.substr(0, portEnd);
  if (!allOf(port, "0123456789") || port.size() > 5) return std::nullopt;
  const std::string_view tail = rest.substr(portEnd);
  PageAddress out;
  out.full = std::string(text);
  out.base = std::string(text.substr(0, kLoopbackPrefix.size() + portEnd));
  if (tail.empty()) return out;
  // The key is ours to check: only the form the program writes is followed.
  if (tail.rfind(kPageKeyMark, 0) != 0) return std::nullopt;
  const std::string_view key = tail.substr(kPageKeyMark.size());
  if (!allOf(key, "0123456789abcdef")) return std::nullopt;
  out.key = std::string(key);
  return out;
}

}  // namespace quillnet
