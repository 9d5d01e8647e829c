#include "util/files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <random>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#endif

#include "util/unique_handle.h"

namespace quillnet {
namespace fs = std::filesystem;

namespace {

constexpr size_t kReadChunk = 64 * 1024;

std::string pathText(const fs::path& p) {
  return p.string();
}

std::string errnoText(int err) {
  return std::generic_category().message(err);
}

// "open /x/y: No such file or directory"-style messages, with the kind chosen from errno.
tl::unexpected<Error> failErrno(std::string_view what, const fs::path& p, int err) {
  std::string msg(what);
  msg += ' ';
  msg += pathText(p);
  msg += ": ";
  msg += errnoText(err);
  return fail(std::move(msg), err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kGeneric);
}

int closeDescriptor(int fd) {
#ifdef _WIN32
  return _close(fd);
#else
  return ::close(fd);
#endif
}

// A temporary file that is removed again unless released; this keeps every early return
// of writeFileAtomic from leaving it behind.
class TempFile {
 public:
  TempFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  TempFile(TempFile&& o) noexcept : fd_(std::move(o.fd_)), path_(std::exchange(o.path_, {})) {}
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    fd_.reset();
    if (!path_.empty()) {
      std::error_code ec;
      fs::remove(path_, ec);
    }
  }

  UniqueFd& fd() { return fd_; }
  const fs::path& path() const { return path_; }
  // The file now lives under its final name: nothing left to remove.
  void release() { path_.clear(); }

 private:
  UniqueFd fd_;
  fs::path path_;
};

#ifdef _WIN32

Status makeDirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("create directory " + pathText(dir) + ": " + ec.message());
  if (!fs::is_directory(dir, ec)) {
    return fail("create directory " + pathText(dir) + ": exists and is not a directory");
  }
  return {};
}

// Creates a new, uniquely named file beside `target`; the per-user data folders the
// program writes to already restrict access to the owner.
Result<TempFile> createTemp(const fs::path& dir, const fs::path& target) {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path p =
        dir / (L"." + target.filename().wstring() + L".tmp-" + std::to_wstring(rd()));
    const int fd =
        _wopen(p.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd >= 0) {
      Result<TempFile> tmp(tl::in_place, fd, p);
      // The C runtime's umask filters the mode too: one holding _S_IWRITE would leave the
      // file read-only, and the next save could not replace it.
      if (_wchmod(p.c_str(), _S_IREAD | _S_IWRITE) != 0) return failErrno("chmod", p, errno);
      return tmp;
    }
    if (errno != EEXIST) return failErrno("create temporary for", target, errno);
  }
  return fail("create temporary for " + pathText(target) + ": no free name");
}

int writeSome(int fd, const char* data, size_t len) {
  const unsigned int n = static_cast<unsigned int>(std::min<size_t>(len, 1u << 30));
  return _write(fd, data, n);
}

int syncFd(int fd) {
  return _commit(fd);
}

#else

Status makeDirs(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail("create directory " + pathText(dir) + ": exists and is not a directory");
  }
  if (errno != ENOENT) return failErrno("create directory", dir, errno);

  const fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto made = makeDirs(parent); !made) return made;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    const int err = errno;
    // Another thread or process may have created it in between.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return failErrno("create directory", dir, err);
  }
  // mkdir's mode is filtered by the umask; set the owner bits exactly.
  if (::chmod(dir.c_str(), 0700) != 0) return failErrno("chmod", dir, errno);
  return {};
}

Result<TempFile> createTemp(const fs::path& dir, const fs::path& target) {
  // A dot-name keeps the temporary out of casual listings; mkostemp opens it with
  // O_CREAT|O_EXCL and mode 0600, so the name is ours alone.
  std::string tmpl = (dir / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return failErrno("create temporary for", target, errno);
  Result<TempFile> tmp(tl::in_place, fd, fs::path(tmpl));
  // mkostemp's 0600 is filtered by the umask as well.
  if (::fchmod(fd, 0600) != 0) return failErrno("chmod", tmp->path(), errno);
  return tmp;
}

ssize_t writeSome(int fd, const char* data, size_t len) {
  return ::write(fd, data, len);
}

int syncFd(int fd) {
  return ::fsync(fd);
}

// Makes the rename itself durable. Best effort: some file systems refuse to sync a
// directory, and the data file is already complete by then.
void syncDir(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

#endif

// Only a regular file is read: a FIFO, a device or a socket at the path could hold the
// reader for good or feed it without end, and a directory has no content to read.
Status checkRegularFile(int fd, const fs::path& file) {
#ifdef _WIN32
  // Disk files only: a pipe, a console or a character device is refused.
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE || GetFileType(handle) != FILE_TYPE_DISK) {
    return fail("read " + pathText(file) + ": not a regular file");
  }
  struct _stat64 st {};
  if (_fstat64(fd, &st) != 0) return failErrno("stat", file, errno);
  if ((st.st_mode & _S_IFMT) != _S_IFREG) {
    return fail("read " + pathText(file) + ": not a regular file");
  }
#else
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failErrno("stat", file, errno);
  if (!S_ISREG(st.st_mode)) return fail("read " + pathText(file) + ": not a regular file");
  // Reads of a regular file never block anyway; back to plain reads all the same.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
#endif
  return {};
}

}  // namespace

bool DescriptorTraits::close(int fd) noexcept {
  return closeDescriptor(fd) == 0;
}

Status ensureDir(const fs::path& dir) {
  if (dir.empty()) return fail("create directory: empty path");
  return makeDirs(dir);
}

Result<std::string> readFile(const fs::path& file, size_t maxBytes) {
#ifdef _WIN32
  const int fd = _wopen(file.c_str(), _O_RDONLY | _O_BINARY);
#else
  // Non-blocking, so that opening a FIFO planted at the path returns at once instead of
  // waiting for a writer that never comes; it is refused just below.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
#endif
  if (fd < 0) return failErrno("open", file, errno);
  const UniqueFd owned(fd);
  if (auto regular = checkRegularFile(fd, file); !regular) return fail(regular.error());

  // Read one byte past the limit to tell "exactly maxBytes" from "more than maxBytes".
  const size_t want = maxBytes == SIZE_MAX ? maxBytes : maxBytes + 1;
  std::string out;
  for (;;) {
    const size_t room = std::min(kReadChunk, want - out.size());
    if (room == 0) break;
    const size_t old = out.size();
    out.resize(old + room);
#ifdef _WIN32
    const int got = _read(fd, out.data() + old, static_cast<unsigned int>(room));
#else
    const ssize_t got = ::read(fd, out.data() + old, room);
#endif
    if (got < 0) {
      const int err = errno;
      out.resize(old);
      if (err == EINTR) continue;
      return failErrno("read", file, err);
    }
    out.resize(old + static_cast<size_t>(got));
    if (got == 0) break;
  }
  if (out.size() > maxBytes) {
    return fail("read " + pathText(file) + ": larger than " + std::to_string(maxBytes) + " bytes",
                ErrorKind::kTooLarge);
  }
  return out;
}

Status writeFileAtomic(const fs::path& file, std::string_view data, Durability durability) {
  const bool synced = durability == Durability::kSynced;
  if (file.filename().empty()) return fail("write " + pathText(file) + ": not a file name");
  fs::path dir = file.parent_path();
  if (dir.empty()) dir = ".";
  if (auto made = ensureDir(dir); !made) return fail(made.error().wrap("write " + pathText(file)));

  auto tmp = createTemp(dir, file);
  if (!tmp) return fail(tmp.error());

  size_t done = 0;
  while (done < data.size()) {
    const auto n = writeSome(tmp->fd().get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failErrno("write", file, errno);
    }
    done += static_cast<size_t>(n);
  }
  if (synced && syncFd(tmp->fd().get()) != 0) return failErrno("sync", file, errno);
  if (!tmp->fd().reset()) return failErrno("close", file, errno);

#ifdef _WIN32
  // Spelled out rather than fs::rename, whose replace-existing behaviour differs between
  // standard libraries on Windows.
  const DWORD through = synced ? MOVEFILE_WRITE_THROUGH : 0;
  if (!MoveFileExW(tmp->path().c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING | through)) {
    const std::error_code ec(static_cast<int>(GetLastError()), std::system_category());
    return fail("rename " + pathText(tmp->path()) + " to " + pathText(file) + ": " + ec.message());
  }
#else
  if (::rename(tmp->path().c_str(), file.c_str()) != 0) {
    const int err = errno;
    return fail("rename " + pathText(tmp->path()) + " to " + pathText(file) + ": " +
                errnoText(err));
  }
#endif
  tmp->release();
#ifndef _WIN32
  if (synced) syncDir(dir);
#endif
  return {};
}

Result<bool> writeFileIfChanged(const fs::path& file, std::string_view data,
                                Durability durability) {
  // A longer file fails the read (kTooLarge), a missing or unreadable one fails too: either
  // way it is written.
  if (auto held = readFile(file, data.size()); held && *held == data) return false;
  if (auto st = writeFileAtomic(file, data, durability); !st) return fail(st.error());
  return true;
}

Status removeFile(const fs::path& file) {
#ifdef _WIN32
  // DeleteFileW rather than fs::remove, which would also delete an empty directory.
  if (!DeleteFileW(file.c_str())) {
    const DWORD err = GetLastError();
    if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) {
      const std::error_code ec(static_cast<int>(err), std::system_category());
      return fail("remove " + pathText(file) + ": " + ec.message());
    }
  }
#else
  // unlink rather than remove(3), which would also delete an empty directory.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return failErrno("remove", file, errno);
#endif
  return {};
}

fs::path executablePath() {
#ifdef _WIN32
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      return fs::path(buf);
    }
    buf.resize(buf.size() * 2);  // truncated: try a larger buffer
  }
#else
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe;
#endif
}

fs::path executableDir() {
  return executablePath().parent_path();
}

}  // namespace quillnet
