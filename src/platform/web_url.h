#pragma once
// The check an address must pass before it is handed to the system's URL opener. The
// opener would as happily run a file path or a "javascript:" or "file:" address, so only
// plain web addresses get through.

#include <string_view>

namespace quillnet {

// True for an absolute http:// or https:// URL (scheme in any letter case) that names a
// host and contains no whitespace or control characters.
bool isWebUrl(std::string_view url);

}  // namespace quillnet
