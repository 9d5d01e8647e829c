#include "util/files.h"

#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>  // umask
#else
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/file_modes.h"
#include "fixtures/temp_dir.h"

namespace quillnet {
namespace {

namespace fs = std::filesystem;

using test::kOwnerOnlyDir;
using test::kOwnerOnlyFile;
using test::modeOf;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void put(const fs::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary) << content;
}

// Sets the umask for the scope of a test and restores it afterwards. Windows' C runtime
// has one too: a mask holding the owner's write bit makes the files it creates read-only.
class ScopedUmask {
 public:
  using Mask = decltype(::umask(0));  // mode_t; int in Windows' C runtime
  explicit ScopedUmask(Mask m) : old_(::umask(m)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  Mask old_;
};

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::makeTempDir("quillnet-files");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    std::error_code ec;
    // Restore permissions first so a test that locked a folder cannot block the cleanup.
    for (auto it = fs::recursive_directory_iterator(dir_, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      if (it->is_directory()) fs::permissions(it->path(), fs::perms::owner_all, ec);
    }
    fs::remove_all(dir_, ec);
  }

  // Everything in `d` except the names listed; temporaries left behind show up here.
  static std::vector<std::string> entriesOf(const fs::path& d) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(d)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
};

// ---------------------------------------------------------------- ensureDir

TEST_F(FilesTest, EnsureDirCreatesMissingParentsOwnerOnly) {
  // A umask that strips owner bits must not leave the directories unusable.
  for (ScopedUmask::Mask mask : {ScopedUmask::Mask{022}, ScopedUmask::Mask{0277}}) {
    ScopedUmask um(mask);
    const fs::path base = dir_ / ("m" + std::to_string(mask));
    const fs::path deep = base / "b" / "c";
    ASSERT_TRUE(ensureDir(deep).has_value());
    for (const fs::path& p : {base, base / "b", deep}) {
      ASSERT_TRUE(fs::is_directory(p)) << p;
      EXPECT_EQ(modeOf(p), kOwnerOnlyDir) << p << " umask " << std::oct << mask;
    }
  }
}

TEST_F(FilesTest, EnsureDirLeavesExistingDirectoriesAlone) {
  const fs::path existing = dir_ / "shared";
  ASSERT_TRUE(fs::create_directory(existing));
  fs::permissions(existing, fs::perms(0755), fs::perm_options::replace);
#ifdef _WIN32
  // A folder that is not read-only shows every bit; there is no owner-only form to tell
  // the two apart, so only the content and the new sub-folder are telling here.
  const fs::perms shared = fs::perms(0777);
#else
  const fs::perms shared = fs::perms(0755);
#endif
  ASSERT_EQ(modeOf(existing), shared);
  put(existing / "keep", "data");

  ASSERT_TRUE(ensureDir(existing).has_value());
  ASSERT_TRUE(ensureDir(existing / "sub" / "").has_value());  // trailing separator
  EXPECT_EQ(modeOf(existing), shared);
  EXPECT_EQ(modeOf(existing / "sub"), kOwnerOnlyDir);
  EXPECT_EQ(slurp(existing / "keep"), "data");
}

TEST_F(FilesTest, EnsureDirFailsOnRegularFile) {
  put(dir_ / "file", "x");
  for (const fs::path& p : {dir_ / "file", dir_ / "file" / "below", fs::path()}) {
    auto r = ensureDir(p);
    EXPECT_FALSE(r.has_value()) << p;
  }
  EXPECT_EQ(slurp(dir_ / "file"), "x");
}

// ---------------------------------------------------------------- readFile

TEST_F(FilesTest, ReadFileReturnsExactBytes) {
  // Binary content with NULs, longer than one read chunk.
  std::string big;
  for (size_t i = 0; i < 150'001; ++i) big += static_cast<char>(i % 251);
  const std::vector<std::string> contents = {"", std::string("a\0b\r\n", 5), big};
  for (size_t i = 0; i < contents.size(); ++i) {
    const fs::path p = dir_ / ("f" + std::to_string(i));
    put(p, contents[i]);
    auto r = readFile(p);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, contents[i]) << "content #" << i;
  }
}

TEST_F(FilesTest, ReadFileLimit) {
  struct Case {
    size_t fileSize;
    size_t maxBytes;
    bool ok;
  };
  const std::vector<Case> cases = {
      {0, 0, true},
      {1, 0, false},
      {10, 10, true},
      {11, 10, false},
      {100'000, 100'000, true},
      {100'001, 100'000, false},
      {200'000, 65'536, false},
  };
  for (const auto& c : cases) {
    const fs::path p = dir_ / "limited";
    put(p, std::string(c.fileSize, 'z'));
    auto r = readFile(p, c.maxBytes);
    ASSERT_EQ(r.has_value(), c.ok) << c.fileSize << " bytes, limit " << c.maxBytes;
    if (c.ok) {
      EXPECT_EQ(r->size(), c.fileSize);
    } else {
      EXPECT_TRUE(r.error().is(ErrorKind::kTooLarge)) << r.error().message();
    }
  }
}

TEST_F(FilesTest, ReadFileErrors) {
  auto missing = readFile(dir_ / "absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(ErrorKind::kNotFound));

  auto missingParent = readFile(dir_ / "nodir" / "absent");
  ASSERT_FALSE(missingParent.has_value());
  EXPECT_TRUE(missingParent.error().is(ErrorKind::kNotFound));

  // A directory exists, so it must not look like a missing file.
  auto directory = readFile(dir_);
  ASSERT_FALSE(directory.has_value());
  EXPECT_FALSE(directory.error().is(ErrorKind::kNotFound));
}

#ifndef _WIN32
// A FIFO, a folder or a link to a FIFO where a data file belongs is refused at once: a
// FIFO opened for reading would otherwise wait for a writer for good.
TEST_F(FilesTest, ReadFileRefusesWhatIsNotARegularFile) {
  const fs::path fifo = dir_ / "state.json.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(dir_ / "folder");
  fs::create_symlink(fifo, dir_ / "link-to-fifo");
  put(dir_ / "file", "{}");
  fs::create_symlink(dir_ / "file", dir_ / "link-to-file");
  struct Case {
    const char* name;
    bool ok;
  };
  const Case cases[] = {
      {"state.json.fifo", false}, {"folder", false}, {"link-to-fifo", false}, {"file", true},
      {"link-to-file", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir_ / c.name;
    auto reading = std::async(std::launch::async, [p] { return readFile(p); });
    if (reading.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      // Let the stuck reader go (a writer that closes at once ends its wait) and fail.
      const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
      ADD_FAILURE() << "readFile still waits";
      continue;
    }
    auto r = reading.get();
    ASSERT_EQ(r.has_value(), c.ok) << (r ? *r : r.error().message());
    if (c.ok) {
      EXPECT_EQ(*r, "{}");
    } else {
      EXPECT_EQ(r.error().message(), "read " + p.string() + ": not a regular file");
      EXPECT_FALSE(r.error().is(ErrorKind::kNotFound));
    }
  }
}
#endif

// ---------------------------------------------------------------- writeFileAtomic

TEST_F(FilesTest, WriteCreatesOwnerOnlyFileAndParents) {
  ScopedUmask um(0277);  // must not weaken the owner's own bits either
  const fs::path target = dir_ / "new" / "deeper" / "settings.json";
  ASSERT_TRUE(writeFileAtomic(target, "{\"a\":1}").has_value());
  EXPECT_EQ(slurp(target), "{\"a\":1}");
  EXPECT_EQ(modeOf(target), kOwnerOnlyFile);
  EXPECT_EQ(modeOf(dir_ / "new"), kOwnerOnlyDir);
  EXPECT_EQ(modeOf(dir_ / "new" / "deeper"), kOwnerOnlyDir);
  EXPECT_EQ(entriesOf(target.parent_path()), std::vector<std::string>{"settings.json"});
}

TEST_F(FilesTest, WriteReplacesContentAndMode) {
  const fs::path target = dir_ / "data.bin";
  put(target, "a much longer previous content that must not survive");
  fs::permissions(target, fs::perms(0644), fs::perm_options::replace);

  const std::vector<std::string> versions = {"v2", std::string("\0\1\2", 3), ""};
  for (const auto& v : versions) {
    ASSERT_TRUE(writeFileAtomic(target, v).has_value());
    EXPECT_EQ(slurp(target), v);
    EXPECT_EQ(modeOf(target), kOwnerOnlyFile);
  }
  EXPECT_EQ(entriesOf(dir_), std::vector<std::string>{"data.bin"});
}

// ---------------------------------------------------------------- writeFileIfChanged

TEST_F(FilesTest, WriteIfChangedLeavesAFileWithTheSameBytesAlone) {
  // A file replaced through a temporary file gets a new modification time; one left alone
  // keeps the old one planted here (as the file system stores it: read back, since it may
  // keep fewer digits than the clock has).
  const auto past = fs::file_time_type::clock::now() - std::chrono::hours(48);
  struct Case {
    const char* name;
    std::optional<std::string> held;  // none: no file yet
    std::string data;
    bool written;
  };
  const Case cases[] = {
      {"same bytes", "{\"outbounds\":[1,2]}", "{\"outbounds\":[1,2]}", false},
      {"same empty file", "", "", false},
      {"missing file", std::nullopt, "abc", true},
      {"missing file, empty data", std::nullopt, "", true},
      {"held is a prefix", "abc", "abcd", true},
      {"held is longer", "abcd", "abc", true},
      {"same length, one byte differs", "abcd", "abce", true},
      {"bytes after a NUL differ", std::string("a\0b", 3), std::string("a\0c", 3), true},
  };
  for (const auto& c : cases) {
    const fs::path target = dir_ / "config.json";
    std::error_code ec;
    fs::remove(target, ec);
    fs::file_time_type planted{};
    if (c.held) {
      put(target, *c.held);
      fs::last_write_time(target, past);
      planted = fs::last_write_time(target);
    }
    auto r = writeFileIfChanged(target, c.data);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    EXPECT_EQ(*r, c.written) << c.name;
    EXPECT_EQ(slurp(target), c.data) << c.name;
    EXPECT_EQ(fs::last_write_time(target) != planted, c.written) << c.name;
    EXPECT_EQ(entriesOf(dir_), std::vector<std::string>{"config.json"}) << c.name;
  }
}

TEST_F(FilesTest, WriteIfChangedReportsAFailedWrite) {
  const fs::path blocker = dir_ / "file";
  put(blocker, "x");
  auto r = writeFileIfChanged(blocker / "child.json", "data");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("child.json"), std::string::npos) << r.error().message();
}

TEST_F(FilesTest, WriteRelativeToCurrentDirectory) {
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  auto r = writeFileAtomic("plain.txt", "here");
  fs::current_path(cwd);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(slurp(dir_ / "plain.txt"), "here");
  EXPECT_EQ(entriesOf(dir_), std::vector<std::string>{"plain.txt"});
}

// Failures that hold even for root, where permission bits do not stop writes.
TEST_F(FilesTest, FailedRenameKeepsTargetAndLeavesNoTemporary) {
  // The target is a non-empty directory: the temporary is written, the rename fails.
  const fs::path target = dir_ / "occupied";
  fs::create_directory(target);
  put(target / "inside", "old");

  auto r = writeFileAtomic(target, "new content");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(slurp(target / "inside"), "old");
  EXPECT_EQ(entriesOf(dir_), std::vector<std::string>{"occupied"});
}

TEST_F(FilesTest, ParentThatIsAFileFails) {
  put(dir_ / "blocker", "old");
  auto r = writeFileAtomic(dir_ / "blocker" / "child", "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(slurp(dir_ / "blocker"), "old");
  EXPECT_EQ(entriesOf(dir_), std::vector<std::string>{"blocker"});
}

TEST_F(FilesTest, FailedWriteKeepsOldContentAndLeavesNoTemporary) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no file-size limit (RLIMIT_FSIZE) to make a write fail part way";
#else
  const fs::path target = dir_ / "state.json";
  put(target, "old content");

  // A file-size limit makes write() fail with EFBIG part way, even for root: the same
  // path a full disk takes. SIGXFSZ is ignored so the failure arrives as an error.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  small.rlim_cur = 4096;
  auto* oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = writeFileAtomic(target, std::string(100'000, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);

  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(slurp(target), "old content");
  EXPECT_EQ(entriesOf(dir_), std::vector<std::string>{"state.json"});
#endif
}

TEST_F(FilesTest, RejectsPathWithoutFileName) {
  auto r = writeFileAtomic(dir_ / "", "x");
  EXPECT_FALSE(r.has_value());
  EXPECT_TRUE(entriesOf(dir_).empty());
}

// ---------------------------------------------------------------- removeFile

TEST_F(FilesTest, RemoveFile) {
  const fs::path f = dir_ / "gone";
  put(f, "x");
  ASSERT_TRUE(removeFile(f).has_value());
  EXPECT_FALSE(fs::exists(f));
  // Removing again, or something that never existed, is fine.
  EXPECT_TRUE(removeFile(f).has_value());
  EXPECT_TRUE(removeFile(dir_ / "nodir" / "never").has_value());
}

TEST_F(FilesTest, RemoveFileRefusesDirectories) {
  const fs::path d = dir_ / "folder";
  fs::create_directory(d);
  EXPECT_FALSE(removeFile(d).has_value());
  EXPECT_TRUE(fs::is_directory(d));
}

// ---------------------------------------------------------------- executableDir

TEST(ExecutableDir, HoldsThisTestProgram) {
  const fs::path d = executableDir();
  ASSERT_FALSE(d.empty());
  EXPECT_TRUE(d.is_absolute());
#ifdef _WIN32
  EXPECT_TRUE(fs::is_regular_file(d / "files_test.exe")) << d;
#else
  EXPECT_TRUE(fs::is_regular_file(d / "files_test")) << d;
#endif
}

}  // namespace
}  // namespace quillnet
