/*
 * Tests how the list of service bases to try is built, and how service URLs are escaped and
 * joined. builtIn makes endpoints from settings with five built-in bases, the last of them a
 * fixed-IP one. candidateEndpoints puts the preferred base first, then the entries of
 * backup_endpoints.json in the data folder, then the built-in bases. Along the way it trims each
 * entry, strips trailing slashes and keeps only the first copy of any address.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "service/endpoints.h"
#include "service/service_client.h"
#include "util/files.h"

using namespace quillnet;
namespace fs = std::filesystem;

namespace {
// mainSiteHost supplies the host for the named form of the fixed-IP backup.
ServiceEndpoints builtIn() {
  Settings s = defaultSettings();
  s.endpoints = {"https://api.q.example", "https://backup.q.example", "https://q.example",
                 "https://q.example:8443", "https://198.51.100.7:9443"};
  s.mainSiteHost = "q.example";
  return ServiceEndpoints::fromSettings(s);
}
const std::vector<std::string> kFive = {"https://api.q.example", "https://backup.q.example",
                                        "https://q.example", "https://q.example:8443",
                                        "https://198.51.100.7:9443"};
// Puts the given entries in front of the five built-in bases.
std::vector<std::string> with(std::vector<std::string> front) {
  front.insert(front.end(), kFive.begin(), kFive.end());
  return front;
}
}  // namespace

TEST(CandidateEndpoints, OrderNormalisationAndDuplicates) {
  struct Case {
    const char* name;
    const char* file;  // nullptr: no file
    std::string preferred;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"default base preferred, no file", nullptr, "https://api.q.example", kFive},
      {"nothing preferred", nullptr, "", kFive},
      {"preferred with slash and file entry without it are one", R"(["https://own.example"])",
       " https://own.example/ ", with({"https://own.example"})},
      {"blank entries are skipped and slashes stripped", R"(["", "   ", "https://b.example//"])",
       "", with({"https://b.example"})},
      {"file entries after the preferred, before the built-in ones",
       R"(["https://b1.example", "https://q.example/", "https://b2.example", "https://b1.example"])",
       "https://own.example",
       {"https://own.example", "https://b1.example", "https://q.example", "https://b2.example",
        "https://api.q.example", "https://backup.q.example", "https://q.example:8443",
        "https://198.51.100.7:9443"}},
      {"not a list", R"({"a": "https://x.example"})", "", kFive},
      {"list with a non-string", R"(["https://x.example", 5])", "", kFive},
      {"malformed", R"(["https://x.example")", "", kFive},
  };
  for (const auto& c : cases) {
    // The folder is wiped before and after each case, so one case's file never reaches the next.
    fs::path dir = fs::temp_directory_path() / ("quillnet-ep-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    if (c.file) {
      ASSERT_TRUE(writeFileAtomic(dir / "backup_endpoints.json", c.file));
    }
    EXPECT_EQ(candidateEndpoints(dir.string(), c.preferred, builtIn()), c.want) << c.name;
    fs::remove_all(dir);
  }
  // No data directory: the file is not consulted.
  EXPECT_EQ(candidateEndpoints("", "https://api.q.example/", builtIn()), kFive);
}

TEST(CandidateEndpoints, FixedIpBackupHasANamedForm) {
  ServiceEndpoints e = builtIn();
  EXPECT_EQ(e.fixedIpBase, "https://198.51.100.7:9443");
  EXPECT_EQ(e.namedFixedBase, "https://q.example:9443");
  EXPECT_EQ(e.fixedIp, "198.51.100.7");
  EXPECT_EQ(e.fixedPort, 9443);
}

TEST(ServiceUrls, Escaping) {
  // Unreserved characters and $&+:=@ stay as they are, while / space ; , ? and % are
  // percent-encoded. UTF-8 bytes come out in upper-case hex.
  EXPECT_EQ(escapePathSegment("a/b c;d,e?f$&+:=@-_.~%"), "a%2Fb%20c%3Bd%2Ce%3Ff$&+:=@-_.~%25");
  EXPECT_EQ(escapePathSegment("тест"), "%D1%82%D0%B5%D1%81%D1%82");
  // Keys come out sorted, a space becomes "+", and "&" becomes %26.
  EXPECT_EQ(encodeQuery({{"v", "1.2.3"}, {"err", "a b&c"}, {"core", "xray"}}),
            "core=xray&err=a+b%26c&v=1.2.3");
  EXPECT_TRUE(joinServiceUrl("https://h.example", "/p").has_value());
  // A base is refused when it has no scheme, a scheme other than http or https, an empty host, or
  // a space in the host.
  for (const char* bad :
       {"", "h.example", "ftp://h.example", "https://", "https:///x", "https://a b.example"}) {
    EXPECT_FALSE(joinServiceUrl(bad, "/p").has_value()) << bad;
  }
}
