/*
 * Checks ConfigMemo, which keeps the configuration text that buildAttemptConfig gives for a plan,
 * an attempt and a shared profile. A repeat call with the same inputs returns the kept text
 * without building again, and any input that shapes the text builds anew. Past its capacity, the
 * text built first is dropped. A failed build is not kept. builds() counts the calls that reached
 * the builder, and every text is checked against a direct buildAttemptConfig call.
 */
#include "app/config_memo.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/app_config.h"
#include "core/connection_plan.h"
#include "fixtures/sample_profile.h"
#include "util/settings.h"

using namespace quillnet;

namespace {

// The profile is shared by pointer; a copy with the same content counts as another profile and
// builds again, as one case below shows.
std::shared_ptr<const AppConfigResp> profileOf(const test::SampleProfile& sample) {
  return std::make_shared<const AppConfigResp>(decodeAppConfig(sample.text()));
}

// Two Xray tags, so that Xray attempts have outbounds to build from.
test::SampleProfile withXray() {
  test::SampleProfile s;
  s.xrayTags = {"x-nl", "x-de"};
  return s;
}

// The plan comes from an empty saved state and the default settings.
ConnectionPlan planFor(const AppConfigResp& p) {
  return planConnection(savedState{}, p, defaultSettings());
}

const CoreAttempt kSingboxProxy{"singbox", false};
const CoreAttempt kSingboxTun{"singbox", true};
const CoreAttempt kXray{"xray", false};

// What is built for the same profile value and the same options is the builder's text,
// built once; anything that shapes the text builds it again.
TEST(ConfigMemo, ASecondStartWithTheSameProfileAndOptionsReusesTheText) {
  const auto profile = profileOf(withXray());
  const ConnectionPlan plan = planFor(*profile);
  for (const CoreAttempt& attempt : {kSingboxProxy, kXray}) {
    SCOPED_TRACE(attempt.core);
    ConfigMemo memo;
    auto first = memo.build(plan, attempt, profile);
    ASSERT_TRUE(first) << first.error().message();
    auto again = memo.build(plan, attempt, profile);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *buildAttemptConfig(plan, attempt, *profile));
    EXPECT_EQ(*again, *first);
    // Two calls with the same inputs reach the builder once.
    EXPECT_EQ(memo.builds(), 1u);
  }
}

TEST(ConfigMemo, WhatShapesTheTextBuildsItAgain) {
  const auto profile = profileOf(withXray());
  const ConnectionPlan base = planFor(*profile);
  struct Case {
    const char* what;
    CoreAttempt attempt;  // built first with `base`, then with the changed plan
    std::function<void(ConnectionPlan&, std::shared_ptr<const AppConfigResp>&)> change;
    bool rebuilds;
  };
  // Only fields read by the attempt's own builder cause a rebuild: Xray options do not affect
  // sing-box, and the plan's TUN flag does not affect a proxy attempt, which carries its own tun.
  const std::vector<Case> cases = {
      {"the same content, another profile value", kSingboxProxy,
       [](ConnectionPlan&, auto& p) { p = std::make_shared<const AppConfigResp>(*p); }, true},
      {"another server chosen", kSingboxProxy,
       [](ConnectionPlan& pl, auto&) { pl.singbox.SelectedServer = "de-1"; }, true},
      {"a split domain added", kSingboxProxy,
       [](ConnectionPlan& pl, auto&) { pl.singbox.SplitDomains.push_back("example.org"); }, true},
      {"another resolver", kSingboxProxy,
       [](ConnectionPlan& pl, auto&) { pl.singbox.DNSResolvers.remote = "9.9.9.9"; }, true},
      {"another port", kSingboxProxy, [](ConnectionPlan& pl, auto&) { pl.singbox.ProxyPort++; },
       true},
      {"an Xray option, for sing-box", kSingboxProxy,
       [](ConnectionPlan& pl, auto&) { pl.xray.Padding = !pl.xray.Padding; }, false},
      {"a sing-box option, for Xray", kXray,
       [](ConnectionPlan& pl, auto&) { pl.singbox.SelectedServer = "de-1"; }, false},
      {"padding, for Xray", kXray,
       [](ConnectionPlan& pl, auto&) { pl.xray.Padding = !pl.xray.Padding; }, true},
      {"the plan's TUN flag, for a proxy attempt", kSingboxProxy,
       [](ConnectionPlan& pl, auto&) { pl.singbox.TunMode = !pl.singbox.TunMode; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ConfigMemo memo;
    ASSERT_TRUE(memo.build(base, c.attempt, profile));
    ConnectionPlan plan = base;
    auto changedProfile = profile;
    c.change(plan, changedProfile);
    auto built = memo.build(plan, c.attempt, changedProfile);
    ASSERT_TRUE(built);
    // The first build always counts, so a rebuild shows as 2 and reuse as 1.
    EXPECT_EQ(memo.builds(), c.rebuilds ? 2u : 1u);
    EXPECT_EQ(*built, *buildAttemptConfig(plan, c.attempt, *changedProfile))
        << "the text is what the builder gives for the new inputs";
  }
}

TEST(ConfigMemo, TheAttemptsOfAPlanAreKeptSideBySideAndTheOldestGoesFirst) {
  const auto profile = profileOf(withXray());
  const ConnectionPlan plan = planFor(*profile);
  // Room for two texts.
  ConfigMemo memo(2);
  ASSERT_TRUE(memo.build(plan, kSingboxTun, profile));
  ASSERT_TRUE(memo.build(plan, kSingboxProxy, profile));
  // TUN refused, then the system proxy: both texts stay for the next reconnect.
  auto tun = memo.build(plan, kSingboxTun, profile);
  ASSERT_TRUE(tun);
  EXPECT_NE(tun->find("\"tun\""), std::string::npos);
  ASSERT_TRUE(memo.build(plan, kSingboxProxy, profile));
  EXPECT_EQ(memo.builds(), 2u);

  // A third text does not fit, and the TUN text, built first, is dropped.
  ASSERT_TRUE(memo.build(plan, kXray, profile));  // a third: the TUN text goes
  EXPECT_EQ(memo.builds(), 3u);
  ASSERT_TRUE(memo.build(plan, kSingboxProxy, profile));
  EXPECT_EQ(memo.builds(), 3u);
  // The dropped TUN text must be built again, bringing the count to 4.
  ASSERT_TRUE(memo.build(plan, kSingboxTun, profile));
  EXPECT_EQ(memo.builds(), 4u);
}

TEST(ConfigMemo, AFailedBuildIsNotKept) {
  // Without Xray outbounds, every Xray attempt fails.
  const auto profile = profileOf(test::SampleProfile{});  // no Xray servers
  const ConnectionPlan plan = planFor(*profile);
  ConfigMemo memo;
  for (int i = 0; i < 2; ++i) {
    auto built = memo.build(plan, kXray, profile);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message(), buildAttemptConfig(plan, kXray, *profile).error().message());
  }
  // Neither failure was kept, so both calls reached the builder.
  EXPECT_EQ(memo.builds(), 2u);
}

}  // namespace
