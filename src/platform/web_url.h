#pragma once
// The check an address must pass before it is handed to the system's URL opener. The
// opener would as happily run a file path or a "javascript:" or "file:" address, so only
// plain web addresses get through.

#include <filesystem>
#include <string>
#include <string_view>

namespace quillnet {

// True for an absolute http:// or https:// URL (scheme in any letter case) that names a
// host and contains no whitespace or control characters.
bool isWebUrl(std::string_view url);

// The "file:///..." address of the local file `path` (made absolute against the current
// folder when relative): every byte but letters, digits, "-._~" and the "/" separators is
// percent-encoded, so spaces, '#', '?', '%' and non-ASCII names arrive as the same file.
// Written for POSIX paths (the Linux window starts from such a file).
std::string fileUrl(const std::filesystem::path& path);

}  // namespace quillnet
