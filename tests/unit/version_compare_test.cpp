#include "core/version_compare.h"

#include <gtest/gtest.h>

namespace quillnet {
namespace {

struct Case {
  const char* a;
  const char* b;
  bool newer;
};

TEST(VersionNewer, ComparesNumberByNumber) {
  const Case cases[] = {
      {"2.4.1", "2.4.0", true},
      {"2.4.0", "2.4.1", false},
      {"2.4", "2.4.0", false},  // a missing part counts as 0
      {"2.4.0", "2.4", false},
      {"2.4.0.1", "2.4", true},
      {"v2.5.0-beta", "2.4.0", true},  // one leading "v" and the suffix go
      {"2.4.0-beta", "2.4.0", false},  // a pre-release of the same numbers is not newer
      {"2.10.0", "2.9.9", true},       // numbers, not text
      {"x.5", "0.4", true},            // a part that is no number counts as 0
      {"0.4", "x.5", false},
      {"  2.4.1\n", "2.4.0", true},  // white space around is trimmed
      {"vv2.5", "2.4.0", false},     // only one "v" goes: "v2" is no number
      {"2.4.0", "2.4.0", false},
      {"", "0", false},
      {"1", "", true},
      {"2.a.1", "2.0.0", true},
      {"3", "2.99.99", true},
      {"99999999999999999999", "1", false},  // out of range reads as 0
  };
  for (const auto& c : cases) {
    EXPECT_EQ(versionNewer(c.a, c.b), c.newer) << '"' << c.a << "\" vs \"" << c.b << '"';
  }
}

}  // namespace
}  // namespace quillnet
