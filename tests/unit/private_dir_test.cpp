// The data folder is made private to its owner before anything uses it.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "fixtures/temp_dir.h"
#include "util/private_dir.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace quillnet;
namespace fs = std::filesystem;

namespace {

// Each test gets a fresh temporary root. It is removed afterwards through an error_code, so a
// failed removal does not throw.
struct PrivateDirTest : ::testing::Test {
  fs::path root;
  void SetUp() override {
    root = test::makeTempDir("quillnet-private");
    ASSERT_FALSE(root.empty());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

#ifndef _WIN32
// Keeps the permission bits, including set-id and sticky (07777), and drops the file-type bits.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}
#endif

}  // namespace

TEST_F(PrivateDirTest, AMissingFolderIsCreatedForItsOwnerAlone) {
  const fs::path dir = root / "a" / "quillnet";
  // Both "a" and "quillnet" are missing, so the whole chain must be created.
  auto checked = securePrivateDir(dir);
  ASSERT_TRUE(checked.has_value()) << checked.error().message();
  EXPECT_TRUE(checked->created);
  EXPECT_FALSE(checked->tightenedFrom.has_value());
  EXPECT_TRUE(fs::is_directory(dir));
#ifndef _WIN32
  EXPECT_EQ(modeOf(dir), 0700u);
#endif
}

#ifndef _WIN32
TEST_F(PrivateDirTest, AFolderOpenToOthersIsRestrictedToItsOwner) {
  struct Case {
    unsigned mode;
    bool tightened;
  };
  // Any group or other bit, or a set-group-id bit, means the folder is set to 0700 and
  // tightenedFrom records the old mode. 0700 and 0500 carry none of these, so they are left as
  // they are.
  const Case cases[] = {
      {0777, true},  {0770, true},  {0750, true},
      {0705, true},  {02770, true},  // set-group-id: still writable by the group
      {0700, false}, {0500, false},
  };
  for (const auto& c : cases) {
    const fs::path dir = root / ("m" + std::to_string(c.mode));
    fs::create_directory(dir);
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    auto checked = securePrivateDir(dir);
    ASSERT_TRUE(checked.has_value()) << c.mode << ": " << checked.error().message();
    EXPECT_FALSE(checked->created);
    EXPECT_EQ(checked->tightenedFrom, c.tightened ? std::optional<unsigned>(c.mode) : std::nullopt)
        << std::oct << c.mode;
    EXPECT_EQ(modeOf(dir), c.tightened ? 0700u : c.mode) << std::oct << c.mode;
  }
}

// Given a link, the mode change must land on the target folder.
TEST_F(PrivateDirTest, ALinkedFolderIsCheckedAndRestrictedAtItsTarget) {
  const fs::path target = root / "target";
  fs::create_directory(target);
  ASSERT_EQ(::chmod(target.c_str(), 0777), 0);
  fs::create_directory_symlink(target, root / "link");
  auto checked = securePrivateDir(root / "link");
  ASSERT_TRUE(checked.has_value()) << checked.error().message();
  EXPECT_EQ(modeOf(target), 0700u);
}

TEST_F(PrivateDirTest, FoldersThatAreNotOursToCloseAreRefused) {
  const fs::path file = root / "file";
  {
    std::FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  // A regular file at the path is refused rather than replaced.
  EXPECT_FALSE(securePrivateDir(file).has_value()) << "a file is no folder";

  const fs::path shared = root / "shared";
  fs::create_directory(shared);
  // A world-writable sticky folder is refused with an error naming it shared, and its mode is not
  // touched.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  auto refused = securePrivateDir(shared);
  ASSERT_FALSE(refused.has_value()) << "a shared sticky folder was taken over";
  EXPECT_NE(refused.error().message().find("shared"), std::string::npos)
      << refused.error().message();
  EXPECT_EQ(modeOf(shared), 01777u) << "a shared folder's mode was changed";
}

TEST_F(PrivateDirTest, AFolderOfAnotherAccountIsRefusedAndLeftAlone) {
  // chown to the 65534 account works only as root; otherwise the test is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another account needs root";
  struct Case {
    unsigned mode;
  };
  for (const Case c : {Case{0700}, Case{0777}}) {
    const fs::path dir = root / ("foreign" + std::to_string(c.mode));
    fs::create_directory(dir);
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    auto checked = securePrivateDir(dir);
    ASSERT_FALSE(checked.has_value()) << std::oct << c.mode;
    EXPECT_NE(checked.error().message().find("another account"), std::string::npos)
        << checked.error().message();
    EXPECT_EQ(modeOf(dir), c.mode);
    // Reached through a link of ours, it is still someone else's.
    fs::create_directory_symlink(dir, root / ("link" + std::to_string(c.mode)));
    // Going through a link of our own does not make the foreign folder acceptable.
    EXPECT_FALSE(securePrivateDir(root / ("link" + std::to_string(c.mode))).has_value());
  }
}
#endif
