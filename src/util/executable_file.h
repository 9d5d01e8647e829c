#pragma once
// Writing a program file that is about to be run or put in place of another.

#include <filesystem>
#include <string_view>

#include "util/error.h"

namespace quillnet {

// Writes `data` to a fresh `file` with mode 0755. A stale file of that name (left by an
// earlier failed rename) is removed first rather than written through; a failed write
// removes what it wrote. Streams take the path as it is, so folder names outside the ANSI
// code page work on Windows too.
Status writeExecutableFile(const std::filesystem::path& file, std::string_view data);

}  // namespace quillnet
