/*
 * Writes bytes to a path as a new file with mode 0755, deleting any earlier file first and
 * deleting the partial file on any failure, with error text taken from errno.
 */
#include "util/executable_file.h"

#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>

namespace quillnet {
namespace fs = std::filesystem;

namespace {

std::string lastErrorText() {
  const int err = errno;
  // An errno of 0 means the stream failed without setting it.
  return err != 0 ? std::generic_category().message(err) : std::string("I/O error");
}

}  // namespace

Status writeExecutableFile(const fs::path& file, std::string_view data) {
  std::error_code ec;
  fs::remove(file, ec);
  // Cleared so that an errno left over from remove is not reported.
  errno = 0;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return fail("open " + file.string() + ": " + lastErrorText());
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  // The checks after close also catch errors from the final flush.
  out.close();
  if (!out) {
    // Read before remove, which can change errno.
    const std::string why = lastErrorText();
    fs::remove(file, ec);
    return fail("write " + file.string() + ": " + why);
  }
  // The replace option sets exactly 0755, so the umask has no effect.
  fs::permissions(file, fs::perms(0755), fs::perm_options::replace, ec);
  if (ec) {
    fs::remove(file, ec);
    return fail("chmod " + file.string() + ": " + ec.message());
  }
  return {};
}

}  // namespace quillnet
