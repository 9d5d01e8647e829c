// Reading one member out of a ZIP or tar.gz archive in memory, with archives written by
// libarchive at test time.
#include "util/archive.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/test_archive.h"

using namespace quillnet;
using test::makeArchive;
using test::noise;

namespace {

// Every archive test runs once per format in this list.
const ArchiveFormat kFormats[] = {ArchiveFormat::kZip, ArchiveFormat::kTarGz};

// Label for failure messages; any format other than kZip prints as tar.gz.
const char* formatName(ArchiveFormat f) {
  return f == ArchiveFormat::kZip ? "zip" : "tar.gz";
}

}  // namespace

TEST(ArchiveTest, FirstMemberWithTheExactBaseNameWins) {
  // The base name "sing-box" occurs twice, once under a sub-folder and once at top level, so
  // archive order decides which one is read.
  const std::vector<test::ArchiveMember> members = {
      {"core-1.0/", ""},
      {"core-1.0/README.md", "readme"},
      {"core-1.0/sing-box.sig", "signature"},
      {"core-1.0/bin/sing-box", "first"},
      {"sing-box", "second"},
      {"empty", ""},
  };
  struct Case {
    const char* name;
    // nullopt means no such member, which differs from a present but empty member whose value is
    // "".
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"sing-box", "first"},  // in a sub-folder, and before a top-level one
      {"sing-box.sig", "signature"}, {"README.md", "readme"}, {"empty", ""},
      {"sing", std::nullopt},      // a prefix is not the name
      {"bin", std::nullopt},       // nor is a folder
      {"core-1.0", std::nullopt},  // a directory entry has no base name
      {"SING-BOX", std::nullopt},  // names are compared exactly
  };
  // Each archive is built once per format and then queried for every case.
  for (auto f : kFormats) {
    const std::string bytes = makeArchive(f, members);
    for (const auto& c : cases) {
      auto got = readArchiveMember(bytes, f, c.name);
      // A missing name is still a success, holding nullopt, so has_value must hold for every case.
      ASSERT_TRUE(got.has_value())
          << formatName(f) << " " << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << formatName(f) << " " << c.name;
    }
  }
}

// The fourth argument bounds the member's size; exceeding it gives nullopt, the same as a missing
// member.
TEST(ArchiveTest, MemberLargerThanTheBoundIsRefusedLikeAMissingOne) {
  const std::string big = noise(300000, 1);
  // 3 MiB of zeros is a small compressed entry, so this checks that the bound applies to the
  // unpacked size.
  const std::string zeros(3u << 20, '\0');  // compresses to almost nothing
  for (auto f : kFormats) {
    const std::string bytes = makeArchive(f, {{"a/core", big}, {"zeros", zeros}});
    // A bound equal to the size passes, while one byte less (299999) refuses the member.
    EXPECT_EQ(readArchiveMember(bytes, f, "core", big.size()).value(), big) << formatName(f);
    EXPECT_EQ(readArchiveMember(bytes, f, "core", big.size() - 1).value(), std::nullopt)
        << formatName(f);
    EXPECT_EQ(readArchiveMember(bytes, f, "zeros", 1u << 20).value(), std::nullopt)
        << formatName(f);
    // With no bound given, the full 3 MiB member is returned.
    EXPECT_EQ(readArchiveMember(bytes, f, "zeros").value()->size(), zeros.size()) << formatName(f);
  }
}

TEST(ArchiveTest, DataThatIsNotAWholeArchiveOfTheFormatIsAnError) {
  // 400000 bytes of noise barely compress, so cutting either archive in half ends inside the
  // member's data.
  const std::string member = noise(400000, 2);
  const std::string zip = makeArchive(ArchiveFormat::kZip, {{"core", member}});
  const std::string tgz = makeArchive(ArchiveFormat::kTarGz, {{"core", member}});
  struct Case {
    const char* name;
    std::string bytes;
    ArchiveFormat format;
  };
  // Each case must be an error of kind kMalformed with a message, unlike a missing name, which
  // succeeds with nullopt.
  const Case cases[] = {
      {"empty", "", ArchiveFormat::kZip},
      {"html page as zip", "<html><body>Not Found</body></html>", ArchiveFormat::kZip},
      {"html page as tar.gz", "<html><body>Not Found</body></html>", ArchiveFormat::kTarGz},
      {"tar.gz read as zip", tgz, ArchiveFormat::kZip},
      {"zip read as tar.gz", zip, ArchiveFormat::kTarGz},
      {"zip cut inside the member", zip.substr(0, zip.size() / 2), ArchiveFormat::kZip},
      {"tar.gz cut inside the member", tgz.substr(0, tgz.size() / 2), ArchiveFormat::kTarGz},
  };
  for (const auto& c : cases) {
    auto got = readArchiveMember(c.bytes, c.format, "core");
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().kind(), ErrorKind::kMalformed) << c.name;
    EXPECT_FALSE(got.error().message().empty()) << c.name;
  }
}

TEST(ArchiveTest, NamesAndFormats) {
  // Both '/' and '\' count as separators, and a name ending in a separator has an empty base name.
  EXPECT_EQ(archiveBaseName("a/b/sing-box.exe"), "sing-box.exe");
  EXPECT_EQ(archiveBaseName("a\\b\\xray.exe"), "xray.exe");
  EXPECT_EQ(archiveBaseName("xray"), "xray");
  EXPECT_EQ(archiveBaseName("dir/"), "");

  // The format comes from the name's suffix; ".gz" alone and a suffix after ".zip" match neither
  // format.
  EXPECT_EQ(archiveFormatForName(".zip"), ArchiveFormat::kZip);
  EXPECT_EQ(archiveFormatForName("xray-linux-amd64.zip"), ArchiveFormat::kZip);
  EXPECT_EQ(archiveFormatForName(".tar.gz"), ArchiveFormat::kTarGz);
  EXPECT_EQ(archiveFormatForName("core.tgz"), ArchiveFormat::kTarGz);
  EXPECT_EQ(archiveFormatForName(".gz"), std::nullopt);
  EXPECT_EQ(archiveFormatForName("core.zip.sig"), std::nullopt);
}
