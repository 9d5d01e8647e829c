#include "util/archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace quillnet {

namespace {

constexpr size_t kReadChunk = 256 * 1024;

struct ReaderFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using Reader = std::unique_ptr<struct archive, ReaderFree>;

tl::unexpected<Error> readerError(struct archive* a, std::string what) {
  const char* text = archive_error_string(a);
  what += ": ";
  what += text ? text : "unknown archive error";
  return fail(std::move(what), ErrorKind::kMalformed);
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Reads the current member's data, at most maxBytes + 1 bytes so that an oversized member
// is recognised without decompressing the rest of it.
Result<std::optional<std::string>> readCurrent(struct archive* a, std::string_view name,
                                               size_t maxBytes) {
  const size_t want = maxBytes == SIZE_MAX ? maxBytes : maxBytes + 1;
  std::string out;
  for (;;) {
    const size_t room = std::min(kReadChunk, want - out.size());
    if (room == 0) break;
    const size_t old = out.size();
    out.resize(old + room);
    const la_ssize_t got = archive_read_data(a, out.data() + old, room);
    if (got < 0) return readerError(a, "read archive member " + std::string(name));
    out.resize(old + static_cast<size_t>(got));
    if (got == 0) break;
  }
  if (out.size() > maxBytes) return std::optional<std::string>();
  return std::optional<std::string>(std::move(out));
}

}  // namespace

std::optional<ArchiveFormat> archiveFormatForName(std::string_view name) {
  if (endsWith(name, ".zip")) return ArchiveFormat::kZip;
  if (endsWith(name, ".tar.gz") || endsWith(name, ".tgz")) return ArchiveFormat::kTarGz;
  return std::nullopt;
}

std::string_view archiveBaseName(std::string_view memberPath) {
  const size_t cut = memberPath.find_last_of("/\\");
  return cut == std::string_view::npos ? memberPath : memberPath.substr(cut + 1);
}

Result<std::optional<std::string>> readArchiveMember(std::string_view archive, ArchiveFormat format,
                                                     std::string_view baseName, size_t maxBytes) {
  Reader a(archive_read_new());
  if (!a) return fail("open archive: out of memory");
  if (format == ArchiveFormat::kZip) {
    archive_read_support_format_zip(a.get());
  } else {
    // Without the gzip filter an uncompressed tar still reads: the plain stream is always
    // accepted.
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
  }
  if (archive_read_open_memory(a.get(), archive.data(), archive.size()) != ARCHIVE_OK) {
    return readerError(a.get(), "open archive");
  }
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) return std::optional<std::string>();
    // ARCHIVE_WARN (an odd header field, a name that does not convert) still yields a
    // usable entry.
    if (rc < ARCHIVE_WARN) return readerError(a.get(), "read archive");
    const char* path = archive_entry_pathname(entry);
    if (!path) path = archive_entry_pathname_utf8(entry);
    if (!path || archiveBaseName(path) != baseName) continue;  // data is skipped by libarchive
    // The first match decides, whatever follows it.
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) >= 0 &&
        static_cast<uint64_t>(archive_entry_size(entry)) > maxBytes) {
      return std::optional<std::string>();
    }
    return readCurrent(a.get(), path, maxBytes);
  }
}

}  // namespace quillnet
