/*
 * Checks connection planning. activeCore picks the core from the saved choice and the profile.
 * planConnection turns a saved state, a profile and settings into the core, an ordered list of
 * attempts with their fallback conditions, and the option records for each builder.
 * buildAttemptConfig turns one attempt into that builder's configuration text. Option records are
 * printed as a JSON dump of every field, so a mismatch shows which field differs.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/connection_plan.h"

using namespace quillnet;
namespace fs = std::filesystem;

namespace quillnet {
// Found by the test framework's printer, so that a wrong list of attempts reads plainly.
void PrintTo(const CoreAttempt& a, std::ostream* os) {
  // Indexed by the After value, so the labels must follow the enum's order.
  static const char* const kAfter[] = {"first", "after any failure", "after TUN refused"};
  *os << "{" << a.core << (a.tun ? " tun" : " proxy") << ", " << kAfter[static_cast<int>(a.after)]
      << "}";
}
}  // namespace quillnet

namespace {

using After = CoreAttempt::After;

// Every field, so that two option records compare as a whole and a difference shows which.
std::string show(const SingboxBuildOptions& o) {
  // A field added to SingboxBuildOptions must also be added here, or a difference in it passes
  // unseen.
  nlohmann::json j = {
      {"ProxyPort", o.ProxyPort},
      {"ClashAPIPort", o.ClashAPIPort},
      {"TunMode", o.TunMode},
      {"TunInterface", o.TunInterface},
      {"FakeDNS", o.FakeDNS},
      {"StrictRoute", o.StrictRoute},
      {"LanBypass", o.LanBypass},
      {"PreferStealth", o.PreferStealth},
      {"SmartMultiRegion", o.SmartMultiRegion},
      {"BlockGambling", o.BlockGambling},
      {"SafeSearch", o.SafeSearch},
      {"SelectedServer", o.SelectedServer},
      {"SplitMode", o.SplitMode},
      {"ExcludedApps", o.ExcludedApps},
      {"SplitDomains", o.SplitDomains},
      {"SplitPresets", o.SplitPresets},
      {"RuBypass", o.RuBypass},
      {"DNSResolvers", {o.DNSResolvers.remote, o.DNSResolvers.direct, o.DNSResolvers.family}},
  };
  return j.dump();
}

std::string show(const XrayBuildOptions& o) {
  // Equality for these options uses ==; this dump only makes the failure message readable.
  nlohmann::json j = {
      {"ProxyPort", o.ProxyPort},           {"SelectedServer", o.SelectedServer},
      {"SplitDomains", o.SplitDomains},     {"SplitPresets", o.SplitPresets},
      {"SplitMode", o.SplitMode},           {"RuBypass", o.RuBypass},
      {"MetricsPort", o.MetricsPort},       {"Padding", o.Padding},
      {"ObservatoryURL", o.ObservatoryURL},
  };
  return j.dump();
}

// Distinct resolver and observatory values, so they can be recognised where they reach the
// options.
Settings buildSettings() {
  Settings s;
  s.resolvers = {"192.0.2.1", "192.0.2.2", "192.0.2.3"};
  s.observatoryUrl = "https://observatory.test/generate_204";
  return s;
}

// An empty JSON object stands for a sing-box configuration, and one vless outbound tagged de-1
// stands for Xray.
AppConfigResp profileWith(bool singbox, bool xray) {
  AppConfigResp p;
  if (singbox) p.SingboxConfig = nlohmann::json::object();
  if (xray) p.XrayOutbounds = {nlohmann::json{{"tag", "de-1"}, {"protocol", "vless"}}};
  return p;
}

}  // namespace

TEST(ActiveCore, XrayOnlyWhenAskedForAndOffered) {
  const AppConfigResp withXray = profileWith(true, true);
  const AppConfigResp withoutXray = profileWith(true, false);
  struct Case {
    const char* name;
    std::string savedCore;
    const AppConfigResp* profile;
    const char* want;
  };
  // Xray is chosen only when "xray" is saved in exactly that case and the profile exists and
  // offers outbounds; otherwise the choice is sing-box.
  const Case cases[] = {
      {"asked for and offered", "xray", &withXray, "xray"},
      {"no Xray outbounds", "xray", &withoutXray, "singbox"},
      {"no profile", "xray", nullptr, "singbox"},
      {"name in other letter case", "Xray", &withXray, "singbox"},
      {"sing-box saved", "singbox", &withXray, "singbox"},
      {"nothing saved", "", &withXray, "singbox"},
  };
  for (const Case& c : cases) {
    savedState s;
    s.Core = c.savedCore;
    EXPECT_EQ(activeCore(s, c.profile), c.want) << c.name;
  }
}

TEST(PlanConnection, AttemptsAndFallbacks) {
  struct Case {
    const char* name;
    std::string savedCore;
    bool tun;
    AppConfigResp profile;
    std::string core;
    std::vector<CoreAttempt> attempts;
  };
  // sing-box with TUN falls back to the proxy only after TUN is refused. Xray falls back to a
  // sing-box proxy after any failure, with TUN off even when it is saved. Without a sing-box
  // configuration, Xray has no fallback.
  const Case cases[] = {
      {"sing-box, proxy",
       "",
       false,
       profileWith(true, true),
       "singbox",
       {{"singbox", false, After::kNothing}}},
      {"sing-box, TUN falls back to the proxy only when refused",
       "",
       true,
       profileWith(true, true),
       "singbox",
       {{"singbox", true, After::kNothing}, {"singbox", false, After::kTunRefused}}},
      {"Xray falls back to sing-box without TUN",
       "xray",
       true,
       profileWith(true, true),
       "xray",
       {{"xray", false, After::kNothing}, {"singbox", false, After::kAnyFailure}}},
      {"Xray without a sing-box configuration has no fallback",
       "xray",
       false,
       profileWith(false, true),
       "xray",
       {{"xray", false, After::kNothing}}},
      {"Xray asked for but not offered: sing-box with TUN as saved",
       "xray",
       true,
       profileWith(true, false),
       "singbox",
       {{"singbox", true, After::kNothing}, {"singbox", false, After::kTunRefused}}},
  };
  for (const Case& c : cases) {
    savedState s;
    s.Core = c.savedCore;
    s.TunMode = c.tun;
    const ConnectionPlan plan = planConnection(s, c.profile, buildSettings());
    EXPECT_EQ(plan.core, c.core) << c.name;
    EXPECT_EQ(plan.attempts, c.attempts) << c.name;
    // The proxy port comes out as 20808 in every case.
    EXPECT_EQ(plan.proxyPort, 20808) << c.name;
    // The option record keeps TUN as saved, even where the only attempt is a proxy.
    EXPECT_EQ(plan.singbox.TunMode, c.tun) << c.name << ": the options keep TUN as saved";
  }
}

TEST(PlanConnection, BuilderOptionsFromTheSettings) {
  // What an empty saved state gives; each case changes the saved state and states which
  // options must change with it, and every other field must stay as it is here.
  SingboxBuildOptions baseSb;
  // The options from an empty saved state: each case applies its change on top of these.
  baseSb.ProxyPort = 20808;
  baseSb.ClashAPIPort = 20810;
  baseSb.LanBypass = true;
  baseSb.SmartMultiRegion = true;
  baseSb.SplitMode = "exclude";
  baseSb.RuBypass = true;
  baseSb.DNSResolvers = buildSettings().resolvers;
  XrayBuildOptions baseX;
  baseX.ProxyPort = 20808;
  baseX.SplitMode = "exclude";
  baseX.RuBypass = true;
  baseX.MetricsPort = 20810;
  baseX.ObservatoryURL = buildSettings().observatoryUrl;

  struct Case {
    const char* name;
    std::function<void(savedState&)> saved;
    std::function<void(SingboxBuildOptions&, XrayBuildOptions&)> want;
  };
  // Leaves the expected options as they are in the base.
  const auto same = [](SingboxBuildOptions&, XrayBuildOptions&) {};
  const Case cases[] = {
      {"nothing saved", [](savedState&) {}, same},
      {"stealth means fake DNS, stealthy servers and padding",
       [](savedState& s) { s.StealthMode = true; },
       [](SingboxBuildOptions& sb, XrayBuildOptions& x) {
         // Stealth turns on fake DNS, the preference for stealthy servers, and Xray padding at
         // once.
         sb.FakeDNS = sb.PreferStealth = x.Padding = true;
       }},
      {"fake DNS alone", [](savedState& s) { s.FakeDNS = true; },
       [](SingboxBuildOptions& sb, XrayBuildOptions&) { sb.FakeDNS = true; }},
      {"padding alone prefers stealthy servers", [](savedState& s) { s.TrafficPadding = true; },
       [](SingboxBuildOptions& sb, XrayBuildOptions& x) { sb.PreferStealth = x.Padding = true; }},
      {"kill switch is a strict route", [](savedState& s) { s.KillSwitch = true; },
       [](SingboxBuildOptions& sb, XrayBuildOptions&) { sb.StrictRoute = true; }},
      {"negated switches",
       [](savedState& s) { s.NoLanBypass = s.NoSmartMultiRegion = s.NoRuBypass = true; },
       [](SingboxBuildOptions& sb, XrayBuildOptions& x) {
         sb.LanBypass = sb.SmartMultiRegion = sb.RuBypass = x.RuBypass = false;
       }},
      {"filters", [](savedState& s) { s.BlockGambling = s.SafeSearch = true; },
       [](SingboxBuildOptions& sb, XrayBuildOptions&) { sb.BlockGambling = sb.SafeSearch = true; }},
      {"TUN only for sing-box", [](savedState& s) { s.TunMode = true; },
       [](SingboxBuildOptions& sb, XrayBuildOptions&) { sb.TunMode = true; }},
      {"include layout", [](savedState& s) { s.SplitMode = "include"; },
       [](SingboxBuildOptions& sb, XrayBuildOptions& x) {
         sb.SplitMode = x.SplitMode = "include";
       }},
      {"include is exact: other letter case lays out exclude",
       [](savedState& s) { s.SplitMode = "Include"; }, same},
      {"unknown layout is exclude", [](savedState& s) { s.SplitMode = "everything"; }, same},
      {"selection and lists; application exclusions only for sing-box",
       [](savedState& s) {
         s.SelectedServer = "nl-1";
         s.ExcludedApps = {"game.exe"};
         s.SplitDomains = {"a.example"};
         s.SplitPresets = std::vector<std::string>{"ai"};
       },
       [](SingboxBuildOptions& sb, XrayBuildOptions& x) {
         sb.SelectedServer = x.SelectedServer = "nl-1";
         sb.ExcludedApps = {"game.exe"};
         sb.SplitDomains = x.SplitDomains = {"a.example"};
         sb.SplitPresets = x.SplitPresets = {"ai"};
       }},
      {"presets set empty", [](savedState& s) { s.SplitPresets = std::vector<std::string>{}; },
       same},
      {"settings that travel with the profile request shape nothing",
       [](savedState& s) {
         s.Token = "t";
         s.FamilySafe = s.AdBlock = true;
         s.NoAutoHeal = s.NoAutoUpdate = true;
         s.Lang = "en";
       },
       same},
  };
  for (const Case& c : cases) {
    savedState s;
    c.saved(s);
    SingboxBuildOptions wantSb = baseSb;
    XrayBuildOptions wantX = baseX;
    c.want(wantSb, wantX);
    // Every case is planned against a profile that offers both cores.
    const ConnectionPlan plan = planConnection(s, profileWith(true, true), buildSettings());
    // The sing-box record is compared through its dump, and the Xray record with ==.
    EXPECT_EQ(show(plan.singbox), show(wantSb)) << c.name;
    EXPECT_EQ(plan.xray, wantX) << c.name << "\n got  " << show(plan.xray) << "\n want "
                                << show(wantX);
  }
}

TEST(BuildAttemptConfig, EachAttemptIsTheBuildersOwnConfiguration) {
  AppConfigResp profile;
  // QUILLNET_TESTS_DIR is supplied by the build; the golden sing-box profile is read as raw bytes.
  std::ifstream golden(fs::path(QUILLNET_TESTS_DIR) / "golden" / "singbox" / "profile.json",
                       std::ios::binary);
  ASSERT_TRUE(golden.is_open());
  profile.SingboxConfig = nlohmann::json::parse(golden);
  // de-1 uses an xhttp stream, which makes the Xray attempt take the padding builder.
  profile.XrayOutbounds = {
      {{"tag", "de-1"},
       {"protocol", "vless"},
       {"streamSettings", {{"network", "xhttp"}, {"xhttpSettings", {{"path", "/x"}}}}}},
      {{"tag", "nl-1"}, {"protocol", "vless"}}};
  profile.XrayDirectDomains = std::vector<std::string>{"ru"};

  savedState s;
  s.TunMode = true;
  s.StealthMode = true;
  s.SplitDomains = {"a.example"};

  // sing-box: TUN first, then the same options with TUN off.
  ConnectionPlan plan = planConnection(s, profile, buildSettings());
  ASSERT_EQ(plan.attempts.size(), 2u);
  SingboxBuildOptions o = plan.singbox;
  // Each attempt must equal BuildSingboxConfig run with the plan's options and TunMode set to that
  // attempt's flag.
  for (bool tun : {true, false}) {
    o.TunMode = tun;
    const CoreAttempt& attempt = plan.attempts[tun ? 0 : 1];
    auto got = buildAttemptConfig(plan, attempt, profile);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, BuildSingboxConfig(profile.SingboxConfig, o).value()) << "tun " << tun;
    // The "tun-in" inbound appears exactly when the attempt uses TUN.
    EXPECT_EQ(got->find("\"tun-in\"") != std::string::npos, tun) << "tun " << tun;
  }

  // Xray: padded (the profile has an XHTTP server), then sing-box with TUN forced off.
  s.Core = "xray";
  plan = planConnection(s, profile, buildSettings());
  ASSERT_EQ(plan.attempts.size(), 2u);
  // itemsOf gives the list held in the optional direct-domain field.
  const auto& direct = itemsOf(profile.XrayDirectDomains);
  auto xray = buildAttemptConfig(plan, plan.attempts[0], profile);
  ASSERT_TRUE(xray.has_value()) << xray.error().message();
  EXPECT_EQ(*xray, BuildXrayConfigWithPadding(profile.XrayOutbounds, direct, plan.xray).value());
  // Stealth is on, so the padded text must differ from the plain one.
  EXPECT_NE(*xray, BuildXrayConfig(profile.XrayOutbounds, direct, plan.xray).value())
      << "padding was not applied";
  o = plan.singbox;
  // The fallback builds sing-box with TUN off, although TUN is saved as on.
  o.TunMode = false;
  EXPECT_EQ(buildAttemptConfig(plan, plan.attempts[1], profile).value(),
            BuildSingboxConfig(profile.SingboxConfig, o).value());
}

TEST(BuildAttemptConfig, ErrorsComeThrough) {
  const ConnectionPlan plan =
      planConnection(savedState{}, profileWith(false, false), buildSettings());
  struct Case {
    const char* name;
    CoreAttempt attempt;
    const char* error;
  };
  // Each builder's error message comes through unchanged, and a core with no builder is named in
  // the message.
  const Case cases[] = {
      {"no sing-box configuration", {"singbox", false}, "empty singbox_config"},
      {"no Xray outbounds", {"xray", false}, "no outbounds for xray core"},
      {"unknown core", {"wireguard", false}, "unknown core wireguard"},
  };
  for (const Case& c : cases) {
    auto r = buildAttemptConfig(plan, c.attempt, profileWith(false, false));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
}
