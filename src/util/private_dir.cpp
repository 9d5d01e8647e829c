/*
 * Makes the data folder private on POSIX systems. It opens the folder, creating it when missing,
 * and checks owner and mode through that one descriptor. It then accepts the folder, narrows it to
 * 0700 and logs the change, or refuses it. Windows builds take their version from an included
 * file.
 */
#include "util/private_dir.h"

#include "util/files.h"

#ifdef _WIN32
#include "util/private_dir_windows.inc"
#else

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

#include "util/log.h"
#include "util/unique_handle.h"

namespace quillnet {

namespace {

std::string octal(unsigned mode) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04o", mode);
  return buf;
}

std::string errnoText(const std::string& what, const std::filesystem::path& dir, int err) {
  return what + " " + dir.string() + ": " + std::generic_category().message(err);
}

}  // namespace

Result<PrivateDirCheck> securePrivateDir(const std::filesystem::path& dir) {
  PrivateDirCheck out;
  // Checked and changed through one descriptor, so that what is changed is what was looked
  // at even if the name is swapped in between.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Only a missing folder is created; any other open failure, or a failed reopen after creating,
  // is reported by the check below.
  if (fd < 0 && errno == ENOENT) {
    if (auto made = ensureDir(dir); !made) return fail(made.error());
    out.created = true;
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) return fail(errnoText("open the data folder", dir, errno));
  const UniqueFd owned(fd);

  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errnoText("check the data folder", dir, errno));
  const unsigned mode = st.st_mode & 07777;
  if (st.st_uid != ::geteuid()) {
    return fail("the data folder " + dir.string() + " belongs to another account (uid " +
                std::to_string(st.st_uid) +
                "), which could plant programs there; refusing to use it");
  }
  // With no group or other bits the folder is accepted as it is, even when setuid, setgid or
  // sticky bits are set, since only 077 is tested.
  if ((mode & 077) == 0) return out;
  if ((mode & S_ISVTX) != 0 && (mode & 022) != 0) {
    return fail("the data folder " + dir.string() + " is a shared folder others may write (mode " +
                octal(mode) + "); refusing to use it");
  }
  // Example: mode 0755 becomes 0700 and tightenedFrom holds 0755, while 01777 was already refused
  // above.
  if (::fchmod(fd, 0700) != 0) return fail(errnoText("restrict the data folder", dir, errno));
  out.tightenedFrom = mode;
  logLine("The data folder " + dir.string() + " was open to other accounts (mode " + octal(mode) +
          "); restricted it to its owner (0700)");
  return out;
}

}  // namespace quillnet

#endif  // _WIN32
