#pragma once
// File helpers for the program's own data: everything it creates is readable by the owner
// only (directories 0700, files 0600), and data files are replaced atomically so a crash
// or a full disk never leaves a half-written file behind. On Windows, where POSIX modes do
// not apply, the files inherit the ACL of the per-user folder they live in.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.h"

namespace quillnet {

inline constexpr size_t kDefaultMaxFileBytes = size_t{64} << 20;

// Creates `dir` and any missing parents with mode 0700. Directories that already exist are
// left as they are. Fails when a component exists but is not a directory.
Status ensureDir(const std::filesystem::path& dir);

// The whole content of `file`. A missing file fails with ErrorKind::kNotFound; a file
// longer than `maxBytes` fails with ErrorKind::kTooLarge (only maxBytes + 1 bytes are read
// to find out). Only a regular file (or a link to one) is read: a FIFO, a device, a socket
// or a directory fails at once with "read PATH: not a regular file", so that something
// planted where a data file belongs can neither hold the reader nor feed it without end.
Result<std::string> readFile(const std::filesystem::path& file,
                             size_t maxBytes = kDefaultMaxFileBytes);

// Replaces `file` with `data`: writes a new temporary file (mode 0600) beside it, flushes
// it to disk and renames it over the target, creating the parent directory (0700) when
// missing. On any failure the previous content stays intact and the temporary is removed.
// kReplaceOnly skips the flushes, for files that are read at once and made afresh at every
// use (a core's configuration): the replacement stays atomic for readers, only its survival
// of a power cut is not awaited, which costs milliseconds per megabyte.
enum class Durability { kSynced, kReplaceOnly };
Status writeFileAtomic(const std::filesystem::path& file, std::string_view data,
                       Durability durability = Durability::kSynced);

// As writeFileAtomic, but leaves `file` untouched when it already holds exactly `data`:
// for large files that are made again at every use yet rarely change (a subscription's
// offline copy, a core's configuration), reading and comparing costs a fraction of writing
// and flushing them. True when the file was written.
Result<bool> writeFileIfChanged(const std::filesystem::path& file, std::string_view data,
                                Durability durability = Durability::kSynced);

// Removes `file`; a file that does not exist is not an error, a directory is (it stays).
Status removeFile(const std::filesystem::path& file);

// The running executable's full path; empty when it cannot be determined.
std::filesystem::path executablePath();

// Directory holding the running executable; empty when it cannot be determined.
std::filesystem::path executableDir();

}  // namespace quillnet
