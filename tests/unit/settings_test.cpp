/*
 * Checks the built-in settings and the merge of a JSON override onto them. A valid override
 * replaces scalars and lists, while nested maps are merged key by key. A rejected override returns
 * an error with a message and leaves every field as it was.
 */
#include <gtest/gtest.h>

#include "util/settings.h"

using namespace quillnet;

TEST(BuildSettings, Defaults) {
  Settings s = defaultSettings();
  ASSERT_EQ(s.endpoints.size(), 5u);
  EXPECT_EQ(s.defaultApiBase(), s.endpoints[0]);
  EXPECT_EQ(s.endpoints[3].substr(s.endpoints[3].size() - 5), ":8443");
  EXPECT_EQ(s.endpoints[4].substr(s.endpoints[4].size() - 5), ":9443");
  EXPECT_FALSE(s.mainSiteHost.empty());
  EXPECT_NE(s.endpoints[2].find(s.mainSiteHost), std::string::npos);
  EXPECT_TRUE(s.openWindow);
  EXPECT_EQ(s.intervals.autoHeal, std::chrono::milliseconds(15000));
  EXPECT_EQ(s.checkIpTargets.size(), 4u);
  EXPECT_TRUE(s.coreSha256.empty());
}

TEST(BuildSettings, OverrideMergesKnownKeys) {
  Settings s = defaultSettings();
  const std::string doc = R"({
    "endpoints": ["http://127.0.0.1:1", "http://127.0.0.1:2", "https://main.test:3",
                  "https://main.test:8443", "https://127.0.0.1:9443"],
    "ca_file": "/tmp/ca.pem", "open_window": false, "unknown_key": [1, 2],
    "resolvers": {"direct": "9.9.9.9"},
    "core_sha256": {"xray": "ab"},
    "check_ip_targets": {"Google": "http://127.0.0.1:5/generate_204"},
    "intervals_ms": {"auto_heal": 20, "update_first": 5}
  })";
  // Nested maps merge by key, so resolvers.remote, the other three check targets and wifiWatch
  // keep their defaults. mainSiteHost follows the new endpoints, and unknown_key is ignored.
  ASSERT_TRUE(mergeSettings(s, doc));
  EXPECT_EQ(s.endpoints[0], "http://127.0.0.1:1");
  EXPECT_EQ(s.mainSiteHost, "main.test");
  EXPECT_EQ(s.caFile, "/tmp/ca.pem");
  EXPECT_FALSE(s.openWindow);
  EXPECT_EQ(s.resolvers.direct, "9.9.9.9");
  EXPECT_EQ(s.resolvers.remote, defaultSettings().resolvers.remote);
  EXPECT_EQ(s.coreSha256.at("xray"), "ab");
  EXPECT_EQ(s.checkIpTargets.at("Google"), "http://127.0.0.1:5/generate_204");
  EXPECT_EQ(s.checkIpTargets.size(), 4u);
  EXPECT_EQ(s.intervals.autoHeal, std::chrono::milliseconds(20));
  EXPECT_EQ(s.intervals.updateFirst, std::chrono::milliseconds(5));
  EXPECT_EQ(s.intervals.wifiWatch, std::chrono::milliseconds(20000));
}

TEST(BuildSettings, BadOverrideIsAClearErrorAndChangesNothing) {
  // Each document breaks one rule: bad syntax, a non-object root, a mistyped field after a valid
  // ca_file, too few endpoints, a negative interval, or a non-text hash. The caFile check shows
  // that the valid part is not applied either.
  const char* docs[] = {
      "{not json",
      "[1]",
      R"({"ca_file": "/ok", "open_window": "no"})",
      R"({"endpoints": ["only-one"]})",
      R"({"intervals_ms": {"auto_heal": -1}})",
      R"({"core_sha256": {"xray": 5}})",
  };
  for (const char* d : docs) {
    Settings s = defaultSettings();
    auto r = mergeSettings(s, d);
    EXPECT_FALSE(r.has_value()) << d;
    if (!r) {
      EXPECT_FALSE(r.error().message().empty());
    }
    EXPECT_EQ(s.caFile, defaultSettings().caFile) << d;
    EXPECT_TRUE(s.openWindow) << d;
  }
}
