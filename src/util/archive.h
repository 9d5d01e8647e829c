#pragma once
// Reading one file out of a release archive held in memory (ZIP, or a gzip-compressed tar).
// Only what installing a downloaded program needs: find a member by its base name and
// read it whole, with a bound on the decompressed size so a hostile archive cannot make
// us allocate without limit.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace quillnet {

enum class ArchiveFormat { kZip, kTarGz };

// Decompressed members larger than this are refused.
inline constexpr size_t kMaxArchiveMemberBytes = size_t{256} << 20;

// The format for a file name by its extension: ".zip", or ".tar.gz" / ".tgz". Anything
// else is nullopt.
std::optional<ArchiveFormat> archiveFormatForName(std::string_view name);

// The base name of a member path: the part after the last "/" or "\" (empty for a
// directory entry such as "dir/").
std::string_view archiveBaseName(std::string_view memberPath);

// Walks the members in archive order and reads the first whose base name equals
// `baseName` exactly. nullopt when there is no such member, and also when that member
// holds more than `maxBytes` bytes once decompressed: an oversized member is refused as
// if it were absent, without reading past the bound. Data that is not an archive of the
// given format, and damaged members, are errors (kind kMalformed).
Result<std::optional<std::string>> readArchiveMember(std::string_view archive, ArchiveFormat format,
                                                     std::string_view baseName,
                                                     size_t maxBytes = kMaxArchiveMemberBytes);

}  // namespace quillnet
