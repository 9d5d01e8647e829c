/*
 * Tests the device identity helpers. loadOrCreateHWID keeps the trimmed text of device_hwid.txt
 * when it is at least 8 bytes and leaves the file as it was. For anything shorter, blank or
 * missing, it writes a fresh "desk-" identity back. makeHWID hashes host, platform, architecture
 * and random bytes into that form, and randomHex supplies lower-case hex.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "app/identity.h"
#include "util/crypto.h"
#include "util/files.h"

using namespace quillnet;
namespace fs = std::filesystem;

namespace {
// The folder is removed but not recreated, so every case also writes into a folder that does not
// exist yet. The pid in the name keeps parallel runs apart.
fs::path freshDir(const std::string& tag) {
  fs::path p =
      fs::temp_directory_path() / ("quillnet-hwid-" + tag + "-" + std::to_string(::getpid()));
  fs::remove_all(p);
  return p;
}
// The 16 hex digits are the first 16 characters of the sha256Hex digest used by makeHWID.
const std::regex kDeskForm("desk-[0-9a-f]{16}");
}  // namespace

TEST(DeviceIdentity, KeptOrReplaced) {
  struct Case {
    const char* name;
    const char* fileText;  // nullptr: no file
    const char* want;      // nullptr: a new "desk-" identity that is written back
  };
  const Case cases[] = {
      {"any text of 8 bytes is kept whatever its form", "my-box-1", "my-box-1"},
      {"surrounding white space is trimmed", "  \tabcdefgh-long\n", "abcdefgh-long"},
      {"seven bytes after trimming is replaced", "  1234567 \n", nullptr},
      {"only white space is replaced", " \n\t ", nullptr},
      {"missing file", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    fs::path dir = freshDir("case");
    if (c.fileText) {
      ASSERT_TRUE(writeFileAtomic(dir / "device_hwid.txt", c.fileText));
    }
    std::string id = loadOrCreateHWID(dir.string());
    if (c.want) {
      EXPECT_EQ(id, c.want) << c.name;
      // A kept identity leaves the file byte for byte as it was, untrimmed white space included.
      EXPECT_EQ(readFile(dir / "device_hwid.txt").value(), c.fileText) << c.name << ": rewritten";
    } else {
      EXPECT_TRUE(std::regex_match(id, kDeskForm)) << c.name << ": " << id;
      EXPECT_EQ(readFile(dir / "device_hwid.txt").value(), id) << c.name << ": no line end";
      // The written identity is 21 bytes ("desk-" plus 16), so it passes the 8-byte rule and is
      // read back unchanged.
      EXPECT_EQ(loadOrCreateHWID(dir.string()), id) << c.name << ": stable once written";
    }
    fs::remove_all(dir);
  }
}

TEST(DeviceIdentity, DerivedFromHostPlatformAndRandomBytes) {
  std::string random8("\x01\x02\x03\x04\xa0\xb0\xc0\xff", 8);
  // The fields are joined with '|' and the random bytes appear as lower hex; only 16 hex digits of
  // the digest are kept.
  std::string want = "desk-" + sha256Hex("box|windows|amd64|01020304a0b0c0ff").substr(0, 16);
  EXPECT_EQ(makeHWID("box", "windows", "amd64", random8), want);
  // Different random bytes with the same host must give another identity, so the random part
  // really enters the hash.
  EXPECT_NE(makeHWID("box", "windows", "amd64", std::string(8, '\0')), want);
}

TEST(DeviceIdentity, RandomHexIsFreshLowerHex) {
  std::string a = randomHex(16), b = randomHex(16);
  // 16 random bytes give 32 hex digits.
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{32}")));
  EXPECT_NE(a, b);
}
