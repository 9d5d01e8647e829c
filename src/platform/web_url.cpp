#include "platform/web_url.h"

#include <algorithm>
#include <cstddef>

#include "util/strings.h"
#include "util/url.h"

namespace quillnet {
namespace {

// Control characters (tab and line breaks among them), the space and DEL. Bytes of
// multi-byte UTF-8 sequences (0x80 and up) are left alone: browsers take such addresses.
bool isControlOrSpace(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b <= 0x20 || b == 0x7f;
}

}  // namespace

bool isWebUrl(std::string_view url) {
  if (std::any_of(url.begin(), url.end(), isControlOrSpace)) return false;

  const auto parts = splitUrl(url);
  if (!parts) return false;
  if (!equalsIgnoreAsciiCase(parts->scheme, "http") &&
      !equalsIgnoreAsciiCase(parts->scheme, "https")) {
    return false;
  }
  // A host outside brackets holds no ':' (the last one starts the port).
  if (!parts->bracketedHost && parts->host.find(':') != std::string_view::npos) return false;
  return !parts->host.empty();
}

std::string fileUrl(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) absolute = path;
  std::string url = "file://" + percentEscape(absolute.generic_string(), "/");
  return url;
}

}  // namespace quillnet
