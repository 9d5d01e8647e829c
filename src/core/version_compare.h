#pragma once
// Comparing release versions such as "2.4.0", "v2.5.0-beta" or "2.10".

#include <string_view>

namespace quillnet {

// Whether version `a` is newer than version `b`. Each is read as dot-separated decimal
// numbers after trimming white space, one leading "v" and everything from the first "-"
// (pre-release suffixes do not count). A part that is not a number reads as 0, and a
// missing part as 0, so "2.4" equals "2.4.0".
bool versionNewer(std::string_view a, std::string_view b);

}  // namespace quillnet
