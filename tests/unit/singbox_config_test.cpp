/*
 * Tests BuildSingboxConfig, which turns a profile's sing-box JSON and a SingboxBuildOptions set
 * into configuration text, and tests the helpers it uses. Golden tests compare whole outputs for
 * common option sets against files under golden/singbox. The remaining tests each pin one
 * behaviour: errors, odd input shapes, inbounds and ports, server choice, DNS, route rule order
 * and content, the AI-region pick, cloning and output form. Most go through build(), which also
 * checks that building succeeded and that the profile passed in was not modified.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/json_clone.h"
#include "core/region_markers.h"
#include "core/singbox_config.h"
#include "core/singbox_lists.h"
#include "util/json.h"

using namespace quillnet;
namespace fs = std::filesystem;

namespace {

// QUILLNET_TESTS_DIR must be defined at compile time. The shared input profile.json and the
// expected outputs live under it.
const fs::path kGoldenDir = fs::path(QUILLNET_TESTS_DIR) / "golden" / "singbox";

// A file that cannot be opened reads as the empty string, which the golden test reports as
// missing.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A parse failure is recorded against the test and a null Json is returned, so later checks fail
// rather than crash.
Json parsed(std::string_view text) {
  auto j = parseJson(text);
  EXPECT_TRUE(j.has_value()) << text;
  return j ? *j : Json();
}

SingboxBuildOptions baseOptions() {
  SingboxBuildOptions o = singboxOptionsTemplate();
  // Resolvers are given in the order remote, direct, family, as the resolver test reads them back
  // by position. Fixing them keeps outputs independent of the template's addresses.
  o.DNSResolvers = {"1.1.1.1", "77.88.8.8", "1.1.1.3"};
  return o;
}

// What a fresh install sends: the negated "No..." settings are all off, so LAN bypass,
// smart multi-region and the Russian bypass are on.
SingboxBuildOptions freshInstallOptions() {
  SingboxBuildOptions o = baseOptions();
  o.SplitMode = "exclude";
  o.LanBypass = true;
  o.SmartMultiRegion = true;
  o.RuBypass = true;
  return o;
}

// Builds, checks the profile was left alone, and returns the result decoded.
Json build(const Json& profile, const SingboxBuildOptions& o) {
  // The copy taken first lets the check after building catch any change to the caller's profile.
  const Json before = profile;
  auto text = BuildSingboxConfig(profile, o);
  EXPECT_EQ(profile, before) << "the builder changed its input";
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().message());
  // On failure a null Json is returned, so the caller's field checks fail visibly.
  return text ? parsed(*text) : Json();
}

Json server(std::string_view type, std::string_view tag) {
  // Every server shares one address and port, so outbounds differ only by type and tag.
  return {{"type", type}, {"tag", tag}, {"server", "203.0.113.7"}, {"server_port", 443}};
}

Json selector(std::string_view tag, std::vector<std::string> members = {}) {
  Json s = {{"type", "selector"}, {"tag", tag}};
  // A selector without members gets no outbounds key at all, which the stealth rules treat as
  // accepting any candidate.
  if (!members.empty()) s["outbounds"] = members;
  return s;
}

Json profileWith(Json outbounds, Json route = Json::object()) {
  return {{"outbounds", std::move(outbounds)}, {"route", std::move(route)}};
}

const Json* findTag(const Json& outbounds, std::string_view tag) {
  for (const auto& ob : outbounds) {
    // Tags are compared as Json, so a non-text tag never matches, and the first matching object
    // wins.
    if (ob.is_object() && ob.value("tag", Json()) == Json(tag)) return &ob;
  }
  return nullptr;
}

Json defaultOf(const Json& cfg, std::string_view tag) {
  const Json* ob = findTag(cfg["outbounds"], tag);
  // A missing outbound and a missing default both give null, which the cases write as nullptr.
  if (!ob || !ob->contains("default")) return nullptr;
  return (*ob)["default"];
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Golden files: one realistic profile under the option sets users actually run with.

struct GoldenCase {
  // Pairs a golden file name with the options that produce it.
  const char* file;
  SingboxBuildOptions options;
};

class SingboxGolden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(SingboxGolden, MatchesExpectedFile) {
  const GoldenCase& c = GetParam();
  // Every golden case builds from the same profile.json, so differences between golden files come
  // from the options alone.
  auto profile = parseJson(readFile(kGoldenDir / "profile.json"));
  ASSERT_TRUE(profile.has_value()) << "profile fixture missing or malformed in " << kGoldenDir;
  const Json before = *profile;

  auto text = BuildSingboxConfig(*profile, c.options);
  ASSERT_TRUE(text.has_value()) << text.error().message();
  EXPECT_EQ(*profile, before);

  const std::string expected = readFile(kGoldenDir / c.file);
  if (*text + "\n" != expected) {
    const fs::path actual = fs::temp_directory_path() / (std::string("actual_") + c.file);
    std::ofstream(actual, std::ios::binary) << *text << "\n";
    ADD_FAILURE() << c.file << (expected.empty() ? " is missing" : " differs")
                  << "; this build's output is in " << actual;
  }
}

void PrintTo(const GoldenCase& c, std::ostream* os) {
  *os << c.file;
}

// Every golden case except template.json starts from the fresh-install options and changes only
// what its tweak sets.
GoldenCase goldenCase(const char* file, void (*tweak)(SingboxBuildOptions&)) {
  SingboxBuildOptions o = freshInstallOptions();
  tweak(o);
  return {file, o};
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, SingboxGolden,
    ::testing::Values(GoldenCase{"template.json", baseOptions()},
                      goldenCase("defaults.json", [](SingboxBuildOptions&) {}),
                      goldenCase("tun_kill_switch.json",
                                 [](SingboxBuildOptions& o) {
                                   o.TunMode = true;
                                   o.StrictRoute = true;
                                 }),
                      goldenCase("fake_dns_safe_search.json",
                                 [](SingboxBuildOptions& o) {
                                   o.FakeDNS = true;
                                   o.SafeSearch = true;
                                 }),
                      goldenCase("safe_search_ru_bypass_off.json",
                                 [](SingboxBuildOptions& o) {
                                   o.SafeSearch = true;
                                   o.RuBypass = false;
                                 }),
                      goldenCase("include.json",
                                 [](SingboxBuildOptions& o) {
                                   o.SplitMode = "include";
                                   o.ExcludedApps = {" Telegram.exe ", "", "Discord.exe"};
                                   o.SplitPresets = {"ai"};
                                   o.SplitDomains = {"Example.ORG"};
                                 }),
                      goldenCase("exclude_apps_domains_presets.json",
                                 [](SingboxBuildOptions& o) {
                                   o.ExcludedApps = {"steam.exe", "  "};
                                   o.SplitPresets = {"ru_banks", "marketplaces"};
                                   o.SplitDomains = {"Intranet.Example", ".intranet.example"};
                                 }),
                      goldenCase("gambling_stealth.json",
                                 [](SingboxBuildOptions& o) {
                                   o.BlockGambling = true;
                                   o.PreferStealth = true;
                                 }),
                      goldenCase("selected_server.json",
                                 [](SingboxBuildOptions& o) {
                                   o.SelectedServer = "🇳🇱 Нидерланды Hysteria2";
                                   o.PreferStealth = true;
                                 })),
    [](const ::testing::TestParamInfo<GoldenCase>& p) {
      std::string name = p.param.file;
      // The name is cut at the first dot, so tun_kill_switch.json runs as
      // Profiles/SingboxGolden.MatchesExpectedFile/tun_kill_switch. gtest accepts only letters,
      // digits and underscores in that part.
      name = name.substr(0, name.find('.'));
      return name;
    });

// ---------------------------------------------------------------------------------------
// Failures and odd shapes.

TEST(BuildSingboxConfig, AbsentProfileIsAnError) {
  for (const Json& absent : {Json(), Json::array({1, 2}), Json("text")}) {
    // Null, an array and a string all fail with the same message, while an empty object builds
    // normally.
    auto r = BuildSingboxConfig(absent, baseOptions());
    ASSERT_FALSE(r.has_value()) << absent.dump();
    EXPECT_EQ(r.error().message(), "empty singbox_config");
  }
}

TEST(BuildSingboxConfig, ProfileThatCannotBeCopiedIsAnError) {
  // Deeper than the decoder accepts: encoding works, decoding the copy back fails.
  Json deep = Json::array();
  // Each pass wraps the previous array, so the profile nests 600 arrays below its deep key.
  for (int i = 0; i < 600; ++i) deep = Json::array({std::move(deep)});
  Json profile = {{"outbounds", Json::array()}, {"deep", deep}};
  auto r = BuildSingboxConfig(profile, baseOptions());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "failed to clone singbox_config");
}

TEST(BuildSingboxConfig, OddShapesNeverFail) {
  struct Case {
    const char* name;
    Json profile;
  };
  const Case cases[] = {
      {"empty object", Json::object()},
      {"outbounds not a list", {{"outbounds", "Quillnet"}, {"route", 7}}},
      {"route not an object", {{"outbounds", Json::array()}, {"route", Json::array({1})}}},
      {"experimental not an object", {{"experimental", "x"}}},
      {"entries not objects",
       {{"outbounds", Json::array({"direct", 5, nullptr, Json::array()})},
        {"route", {{"rules", Json::array({"rule", 3})}, {"final", 9}}}}},
      {"fields of the wrong type",
       {{"outbounds", Json::array({{{"tag", 5}, {"type", true}, {"transport", "ws"}},
                                   {{"tag", "Quillnet"}, {"type", "selector"}, {"outbounds", 4}}})},
        {"route", {{"rules", "all"}, {"final", Json::array()}}},
        {"dns", 3}}},
  };
  // Every option that reads outbounds, route or dns is on, so each malformed field gets read. The
  // build must still succeed and produce the fixed parts.
  for (const auto& c : cases) {
    SingboxBuildOptions o = freshInstallOptions();
    o.PreferStealth = true;
    o.FakeDNS = true;
    o.SelectedServer = "direct";
    Json cfg = build(c.profile, o);
    ASSERT_TRUE(cfg.is_object()) << c.name;
    EXPECT_TRUE(cfg["outbounds"].is_array()) << c.name;
    EXPECT_NE(findTag(cfg["outbounds"], "direct"), nullptr) << c.name;
    EXPECT_TRUE(cfg["route"]["rules"].is_array()) << c.name;
    EXPECT_EQ(cfg["experimental"]["clash_api"]["external_controller"], "127.0.0.1:20810") << c.name;
  }
}

TEST(BuildSingboxConfig, ListsThatAreNotListsCountAsEmpty) {
  // An outbounds object is treated as an empty list, so the only outbound left is the direct one
  // the builder adds.
  Json cfg = build({{"outbounds", {{"tag", "x"}}}}, baseOptions());
  EXPECT_EQ(cfg["outbounds"], Json::array({{{"type", "direct"}, {"tag", "direct"}}}));
}

TEST(BuildSingboxConfig, NonObjectEntriesAreCarriedAlong) {
  Json profile = profileWith(Json::array({"stray", server("vless", "A")}),
                             {{"rules", Json::array({42, {{"outbound", "A"}, {"port", 22}}})}});
  // Non-object entries are kept where they were rather than dropped.
  Json cfg = build(profile, baseOptions());
  EXPECT_EQ(cfg["outbounds"][0], "stray");
  const Json& rules = cfg["route"]["rules"];
  ASSERT_EQ(rules.size(), 4u);  // sniff, private IPs, then the profile's two entries
  EXPECT_EQ(rules[2], 42);
  EXPECT_EQ(rules[3]["port"], 22);
}

TEST(BuildSingboxConfig, UnnamedKeysPassThroughUnchanged) {
  Json profile = {
      {"outbounds", Json::array({server("trojan", "T")})},
      {"route", {{"rule_set", Json::array({{{"tag", "geo"}}})}, {"final", "T"}}},
      {"experimental", {{"cache_file", {{"enabled", true}}}, {"clash_api", {{"secret", "s"}}}}},
      {"endpoints", Json::array({{{"type", "wireguard"}, {"mtu", 1408}}})},
      {"certificate", {{"store", "system"}}},
  };
  // Only keys the builder manages change. rule_set, final, cache_file, endpoints and certificate
  // come out equal to the profile's.
  Json cfg = build(profile, baseOptions());
  EXPECT_EQ(cfg["endpoints"], profile["endpoints"]);
  EXPECT_EQ(cfg["certificate"], profile["certificate"]);
  EXPECT_EQ(cfg["route"]["rule_set"], profile["route"]["rule_set"]);
  EXPECT_EQ(cfg["route"]["final"], "T");
  EXPECT_EQ(cfg["outbounds"][0], profile["outbounds"][0]);
  EXPECT_EQ(cfg["experimental"]["cache_file"], profile["experimental"]["cache_file"]);
  // The profile's clash API settings are replaced, not merged.
  EXPECT_EQ(cfg["experimental"]["clash_api"], Json({{"external_controller", "127.0.0.1:20810"}}));
}

// ---------------------------------------------------------------------------------------
// Inbounds, ports, log.

TEST(BuildSingboxConfig, Ports) {
  struct Case {
    int proxy;
    int clash;
    int listen;
    const char* controller;
  };
  // A non-positive proxy port falls back to 20808. A non-positive clash port falls back to the
  // proxy port plus 2, so 30000 gives 30002. A positive clash port is used as given.
  const Case cases[] = {
      {0, 0, 20808, "127.0.0.1:20810"},   {30000, 0, 30000, "127.0.0.1:30002"},
      {-4, -1, 20808, "127.0.0.1:20810"}, {30000, 40000, 30000, "127.0.0.1:40000"},
      {0, 9090, 20808, "127.0.0.1:9090"}, {20808, 20810, 20808, "127.0.0.1:20810"},
  };
  for (const auto& c : cases) {
    SingboxBuildOptions o = baseOptions();
    o.ProxyPort = c.proxy;
    o.ClashAPIPort = c.clash;
    Json cfg = build(Json::object(), o);
    ASSERT_EQ(cfg["inbounds"].size(), 1u);
    EXPECT_EQ(cfg["inbounds"][0]["listen_port"], c.listen) << c.proxy << "/" << c.clash;
    EXPECT_EQ(cfg["experimental"]["clash_api"]["external_controller"], c.controller)
        << c.proxy << "/" << c.clash;
  }
}

TEST(BuildSingboxConfig, TunInboundComesFirstAndNamesItsInterface) {
  struct Case {
    std::string iface;
    bool strict;
    const char* expectedName;
  };
  const Case cases[] = {{"", false, "utun-quill"}, {"wg-test", true, "wg-test"}};
  for (const auto& c : cases) {
    SingboxBuildOptions o = baseOptions();
    o.TunMode = true;
    o.TunInterface = c.iface;
    o.StrictRoute = c.strict;
    // An empty interface name falls back to utun-quill, and turning TUN on sets
    // auto_detect_interface to true.
    Json cfg = build(Json::object(), o);
    ASSERT_EQ(cfg["inbounds"].size(), 2u);
    EXPECT_EQ(cfg["inbounds"][0]["tag"], "tun-in");
    EXPECT_EQ(cfg["inbounds"][0]["interface_name"], c.expectedName);
    EXPECT_EQ(cfg["inbounds"][0]["strict_route"], c.strict);
    EXPECT_EQ(cfg["inbounds"][1]["tag"], "mixed-in");
    EXPECT_EQ(cfg["route"]["auto_detect_interface"], true);
  }
  // Without TUN the route's own value is left as the profile had it.
  Json cfg = build({{"route", {{"auto_detect_interface", false}}}}, baseOptions());
  EXPECT_EQ(cfg["route"]["auto_detect_interface"], false);
}

// ---------------------------------------------------------------------------------------
// Server choice.

TEST(BuildSingboxConfig, SelectedServer) {
  const Json outbounds = Json::array({
      selector("other", {"A", "B"}),
      selector("Quillnet", {"A", "B"}),
      server("vless", "A"),
      server("hysteria2", "B"),
  });
  struct Case {
    const char* name;
    std::string selected;
    bool preferStealth;
    Json otherDefault;
    Json quillnetDefault;
  };
  // A selected tag that exists is set as a default, and the stealth choice is then skipped. A tag
  // that matches nothing, including a case mismatch, leaves every selector without a default and
  // blocks stealth too. Only an empty selection lets stealth give the Quillnet selector B, the
  // hysteria2 server.
  const Case cases[] = {
      // The first selector takes the choice, even when it is not the main one.
      {"existing tag", "A", false, "A", nullptr},
      {"existing tag wins over stealth", "A", true, "A", nullptr},
      {"unknown tag changes nothing", "gone", false, nullptr, nullptr},
      {"unknown tag also blocks the stealth choice", "gone", true, nullptr, nullptr},
      {"tags match exactly", "a", false, nullptr, nullptr},
      {"no choice: stealth picks for the main selector", "", true, nullptr, "B"},
      {"no choice, no stealth", "", false, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SingboxBuildOptions o = baseOptions();
    o.SelectedServer = c.selected;
    o.PreferStealth = c.preferStealth;
    Json cfg = build(profileWith(outbounds), o);
    EXPECT_EQ(defaultOf(cfg, "other"), c.otherDefault) << c.name;
    EXPECT_EQ(defaultOf(cfg, "Quillnet"), c.quillnetDefault) << c.name;
  }
}

TEST(BuildSingboxConfig, StealthCandidates) {
  Json ws = server("vmess", "vmess-ws");
  ws["transport"] = {{"type", "ws"}, {"path", "/ws"}};
  Json xhttp = server("vless", "vless-xhttp");
  xhttp["transport"] = {{"type", "xhttp"}};
  Json grpc = server("vless", "vless-grpc");
  grpc["transport"] = {{"type", "grpc"}};
  Json untagged = server("hysteria2", "");

  struct Case {
    const char* name;
    Json outbounds;
    Json expectedDefault;
  };
  // Qualifying outbounds are the hysteria2, anytls and shadowsocks types, and any outbound with a
  // ws or xhttp transport. Vless with Reality or grpc does not qualify, and neither does trojan.
  // The candidate may come before the selector and needs a non-empty tag. Only a selector tagged
  // Quillnet receives it.
  const Case cases[] = {
      {"reality then hysteria2",
       {selector("Quillnet"), server("vless", "reality"), server("hysteria2", "hy2")},
       "hy2"},
      {"ws transport qualifies whatever the type", {selector("Quillnet"), grpc, ws}, "vmess-ws"},
      {"xhttp transport qualifies",
       {selector("Quillnet"), server("trojan", "t"), xhttp},
       "vless-xhttp"},
      {"anytls", {selector("Quillnet"), server("anytls", "any")}, "any"},
      {"shadowsocks", {server("shadowsocks", "ss"), selector("Quillnet")}, "ss"},
      {"an empty tag is no candidate", {selector("Quillnet"), untagged}, nullptr},
      {"none qualifies", {selector("Quillnet"), server("vless", "reality"), grpc}, nullptr},
      {"a selector of another tag is not the main one",
       {selector("Other"), server("hysteria2", "hy2")},
       nullptr},
      // A selector that names its members only takes a member as its default.
      {"candidate outside the selector's members is skipped",
       {selector("Quillnet", {"auto", "hy2"}), server("shadowsocks", "detour-only"),
        server("hysteria2", "hy2")},
       "hy2"},
      {"no member qualifies",
       {selector("Quillnet", {"auto"}), server("hysteria2", "hy2")},
       nullptr},
  };
  for (const auto& c : cases) {
    SingboxBuildOptions o = baseOptions();
    o.PreferStealth = true;
    Json cfg = build(profileWith(c.outbounds), o);
    const Json* main = findTag(cfg["outbounds"], "Quillnet");
    Json got = main && main->contains("default") ? (*main)["default"] : Json();
    EXPECT_EQ(got, c.expectedDefault) << c.name;
  }
}

TEST(BuildSingboxConfig, LastMainSelectorTakesTheStealthChoice) {
  Json profile = profileWith(
      Json::array({selector("Quillnet"), selector("Quillnet"), server("hysteria2", "hy2")}));
  SingboxBuildOptions o = baseOptions();
  o.PreferStealth = true;
  Json cfg = build(profile, o);
  // With two Quillnet selectors only the later one gets the default; the first is left without
  // one.
  EXPECT_FALSE(cfg["outbounds"][0].contains("default"));
  EXPECT_EQ(cfg["outbounds"][1]["default"], "hy2");
}

TEST(ApplySelectedServer, LeavesOddConfigurationsAlone) {
  const Json configs[] = {
      Json(),
      Json::array(),
      {{"outbounds", "A"}},
      {{"outbounds", Json::array({server("vless", "A")})}},  // no selector at all
  };
  for (const Json& original : configs) {
    Json cfg = original;
    // With no object, no list of outbounds or no selector there is nothing to set, and the
    // configuration compares equal afterwards.
    ApplySelectedServer(cfg, "A");
    EXPECT_EQ(cfg, original);
  }
  Json cfg = {{"outbounds", Json::array({selector("S"), server("vless", "A")})}};
  // An empty choice sets nothing, and a selector of any tag, here S, takes a choice that exists.
  ApplySelectedServer(cfg, "");
  EXPECT_FALSE(cfg["outbounds"][0].contains("default"));
  ApplySelectedServer(cfg, "A");
  EXPECT_EQ(cfg["outbounds"][0]["default"], "A");
}

TEST(BuildSingboxConfig, DirectOutboundIsAddedOnlyWhenMissing) {
  struct Case {
    const char* name;
    Json outbounds;
    size_t expectedSize;
  };
  // The check is on the tag alone. A socks outbound tagged direct prevents the addition, while a
  // direct-type outbound tagged bypass does not. The result always has exactly one outbound tagged
  // direct.
  const Case cases[] = {
      {"missing", {server("vless", "A")}, 2},
      {"present", {{{"type", "direct"}, {"tag", "direct"}}, server("vless", "A")}, 2},
      {"present under another type", {{{"type", "socks"}, {"tag", "direct"}}}, 1},
      {"only a type named direct", {{{"type", "direct"}, {"tag", "bypass"}}}, 2},
  };
  for (const auto& c : cases) {
    Json cfg = build(profileWith(c.outbounds), baseOptions());
    EXPECT_EQ(cfg["outbounds"].size(), c.expectedSize) << c.name;
    // count_if counts tagged direct outbounds, so an addition made beside an existing one would
    // show as 2.
    const auto directs = std::count_if(cfg["outbounds"].begin(), cfg["outbounds"].end(),
                                       [](const Json& ob) { return ob["tag"] == "direct"; });
    EXPECT_EQ(directs, 1) << c.name;
  }
}

// ---------------------------------------------------------------------------------------
// DNS.

TEST(BuildSingboxConfig, DnsBlockChoice) {
  const Json profileDns = {{"servers", Json::array({{{"type", "local"}, {"tag", "l"}}})}};
  const Json profile = {{"dns", profileDns},
                        {"route", {{"default_domain_resolver", "l"}, {"final", "Quillnet"}}}};
  struct Case {
    const char* name;
    bool fake;
    bool safe;
    bool ru;
    std::vector<std::string> servers;  // tags
    std::vector<std::string> ruleTargets;
  };
  // With neither fake DNS nor safe search, the profile's dns block is kept and
  // default_domain_resolver is removed from the route, even with RU bypass on. Otherwise the block
  // is rebuilt. Its servers are remote and direct, then fake and safe as enabled, dns.final is
  // remote, and the route resolver is dns-direct. Its rules run safe, then direct (with RU bypass
  // only), then fake.
  const Case cases[] = {
      {"neither", false, false, true, {}, {}},
      {"fake", true, false, false, {"dns-remote", "dns-direct", "dns-fake"}, {"dns-fake"}},
      {"fake + ru",
       true,
       false,
       true,
       {"dns-remote", "dns-direct", "dns-fake"},
       {"dns-direct", "dns-fake"}},
      {"fake + safe + ru",
       true,
       true,
       true,
       {"dns-remote", "dns-direct", "dns-fake", "dns-safe"},
       {"dns-safe", "dns-direct", "dns-fake"}},
      {"safe", false, true, false, {"dns-remote", "dns-direct", "dns-safe"}, {"dns-safe"}},
      {"safe + ru",
       false,
       true,
       true,
       {"dns-remote", "dns-direct", "dns-safe"},
       {"dns-safe", "dns-direct"}},
  };
  for (const auto& c : cases) {
    SingboxBuildOptions o = baseOptions();
    o.FakeDNS = c.fake;
    o.SafeSearch = c.safe;
    o.RuBypass = c.ru;
    Json cfg = build(profile, o);
    if (!c.fake && !c.safe) {
      EXPECT_EQ(cfg["dns"], profileDns) << c.name;
      EXPECT_FALSE(cfg["route"].contains("default_domain_resolver")) << c.name;
      continue;
    }
    EXPECT_EQ(cfg["route"]["default_domain_resolver"], "dns-direct") << c.name;
    EXPECT_EQ(cfg["dns"]["final"], "dns-remote") << c.name;
    std::vector<std::string> servers, targets;
    for (const auto& s : cfg["dns"]["servers"]) servers.push_back(s["tag"]);
    // Tags and rule targets are collected in output order, so the expected vectors pin the
    // ordering too.
    for (const auto& r : cfg["dns"]["rules"]) targets.push_back(r["server"]);
    EXPECT_EQ(servers, c.servers) << c.name;
    EXPECT_EQ(targets, c.ruleTargets) << c.name;
  }
}

TEST(BuildSingboxConfig, DnsDetourFollowsTheRoutesFinal) {
  struct Case {
    Json final;
    const char* detour;
  };
  // The remote and family servers detour through the route's final when it is a non-empty text
  // other than direct. Otherwise they detour through Quillnet, including for absent or numeric
  // finals. The direct server never has a detour.
  const Case cases[] = {
      {"auto", "auto"},     {"direct", "Quillnet"}, {"", "Quillnet"},
      {Json(), "Quillnet"}, {Json(5), "Quillnet"},
  };
  for (const auto& c : cases) {
    Json route = Json::object();
    if (!c.final.is_null()) route["final"] = c.final;
    SingboxBuildOptions o = baseOptions();
    o.SafeSearch = true;
    Json cfg = build({{"route", route}}, o);
    const Json& servers = cfg["dns"]["servers"];
    EXPECT_EQ(servers[0]["detour"], c.detour) << c.final.dump();    // remote
    EXPECT_FALSE(servers[1].contains("detour")) << c.final.dump();  // direct
    EXPECT_EQ(servers[2]["detour"], c.detour) << c.final.dump();    // family
  }
}

TEST(BuildSingboxConfig, ResolverAddressesComeFromTheOptions) {
  SingboxBuildOptions o = baseOptions();
  o.FakeDNS = true;
  o.SafeSearch = true;
  o.DNSResolvers = {"9.9.9.9", "192.0.2.53", "9.9.9.11"};
  Json cfg = build(Json::object(), o);
  // Index 2 is the fake DNS server, so the family resolver sits at index 3.
  const Json& servers = cfg["dns"]["servers"];
  EXPECT_EQ(servers[0]["server"], "9.9.9.9");
  EXPECT_EQ(servers[1]["server"], "192.0.2.53");
  EXPECT_EQ(servers[3]["server"], "9.9.9.11");
}

// ---------------------------------------------------------------------------------------
// Route rules.

namespace {
// A compact picture of a rule list: the matcher key(s) and where each rule sends traffic.
std::vector<std::string> ruleShapes(const Json& rules) {
  std::vector<std::string> out;
  for (const auto& r : rules) {
    if (!r.is_object()) {
      out.push_back("<" + r.dump() + ">");
      continue;
    }
    std::string s;
    for (const auto& [k, v] : r.items()) {
      if (k == "outbound" || k == "action") continue;
      s += (s.empty() ? "" : "+") + k;
    }
    if (r.contains("action")) s += (s.empty() ? "" : " ") + ("!" + r["action"].get<std::string>());
    if (r.contains("outbound")) s += " -> " + r["outbound"].get<std::string>();
    out.push_back(s);
  }
  return out;
}

using Shapes = std::vector<std::string>;
}  // namespace

TEST(BuildSingboxConfig, RuleLayouts) {
  const Json outbounds = Json::array({selector("Quillnet", {"🇩🇪 Germany", "🇷🇺 Russia"}),
                                      server("vless", "🇩🇪 Germany"), server("vless", "🇷🇺 Russia")});
  // Three rules send suffixes to direct: a list, a null and an empty text. With RU bypass off, the
  // list and the empty text are removed and the null is kept.
  const Json profileRules = Json::array({
      {{"domain_suffix", Json::array({".ru"})}, {"outbound", "direct"}},
      {{"ip_cidr", Json::array({"10.0.0.0/8"})}, {"outbound", "direct"}},
      {{"domain_suffix", "example.net"}, {"outbound", "Quillnet"}},
      {{"domain_suffix", nullptr}, {"outbound", "direct"}},
      {{"domain_suffix", ""}, {"outbound", "direct"}},
  });
  const Shapes kProfileAll = {"domain_suffix -> direct", "ip_cidr -> direct",
                              "domain_suffix -> Quillnet", "domain_suffix -> direct",
                              "domain_suffix -> direct"};
  // RU bypass off: the direct-by-suffix rules go, a null suffix does not count as one.
  const Shapes kProfileNoRu = {"ip_cidr -> direct", "domain_suffix -> Quillnet",
                               "domain_suffix -> direct"};
  auto concat = [](Shapes a, const Shapes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };

  struct Case {
    const char* name;
    void (*tweak)(SingboxBuildOptions&);
    Json final;
    Shapes rules;
    Json expectedFinal;
    bool findProcess;
  };
  // The exclude layout runs: excluded apps and domains, sniff, private IPs, LAN names, RU bypass,
  // AI region and gambling, then the profile's rules. The include layout is used only when
  // something is chosen. It drops the profile's rules and the RU, AI and gambling filters, and
  // adds private IPs and LAN names only with LAN bypass. It sends the chosen traffic last and sets
  // final to direct. find_process is on only when a process rule exists.
  const Case cases[] = {
      {"all off: sniff, private IPs, profile rules minus direct suffixes",
       [](SingboxBuildOptions&) {}, "Quillnet",
       concat({"!sniff", "ip_is_private -> direct"}, kProfileNoRu), "Quillnet", false},
      {"include with nothing chosen lays out exclude",
       [](SingboxBuildOptions& o) {
         o.SplitMode = "include";
         o.ExcludedApps = {" ", ""};
         o.SplitPresets = {"unknown"};
         o.SplitDomains = {"  "};
       },
       "Quillnet", concat({"!sniff", "ip_is_private -> direct"}, kProfileNoRu), "Quillnet", false},
      {"exclude with apps and domains: both before sniff",
       [](SingboxBuildOptions& o) {
         o.SplitMode = "exclude";
         o.ExcludedApps = {"app.exe"};
         o.SplitDomains = {"example.com"};
       },
       "Quillnet",
       concat({"process_name -> direct", "domain_suffix -> direct", "!sniff",
               "ip_is_private -> direct"},
              kProfileNoRu),
       "Quillnet", true},
      {"exclude, everything on",
       [](SingboxBuildOptions& o) {
         o.LanBypass = true;
         o.RuBypass = true;
         o.SmartMultiRegion = true;
         o.BlockGambling = true;
       },
       "Quillnet",
       concat({"!sniff", "ip_is_private -> direct", "domain_suffix -> direct",
               "domain_suffix -> direct", "domain_suffix -> 🇩🇪 Germany", "domain_suffix !reject"},
              kProfileAll),
       "Quillnet", false},
      {"RU bypass alone: no LAN names rule", [](SingboxBuildOptions& o) { o.RuBypass = true; },
       "Quillnet",
       concat({"!sniff", "ip_is_private -> direct", "domain_suffix -> direct"}, kProfileAll),
       "Quillnet", false},
      {"unknown split mode means exclude",
       [](SingboxBuildOptions& o) {
         o.SplitMode = "Include";
         o.SplitDomains = {"example.com"};
       },
       "Quillnet",
       concat({"domain_suffix -> direct", "!sniff", "ip_is_private -> direct"}, kProfileNoRu),
       "Quillnet", false},
      {"include, LAN bypass off: sniff, then the chosen traffic; filters add nothing",
       [](SingboxBuildOptions& o) {
         o.SplitMode = "include";
         o.ExcludedApps = {"app.exe"};
         o.RuBypass = true;
         o.SmartMultiRegion = true;
         o.BlockGambling = true;
       },
       "Quillnet",
       {"!sniff", "process_name -> Quillnet"},
       "direct",
       true},
      {"include, LAN bypass on",
       [](SingboxBuildOptions& o) {
         o.SplitMode = "include";
         o.LanBypass = true;
         o.SplitPresets = {"gaming"};
       },
       "🇩🇪 Germany",
       {"!sniff", "ip_is_private -> direct", "domain_suffix -> direct",
        "domain_suffix -> 🇩🇪 Germany"},
       "direct",
       false},
      // The profile's final is "direct": the chosen traffic needs a target that exists.
      {"include target when the profile's final is direct",
       [](SingboxBuildOptions& o) {
         o.SplitMode = "include";
         o.SplitDomains = {"example.com"};
       },
       "direct",
       {"!sniff", "domain_suffix -> Quillnet"},
       "direct",
       false},
      {"include target when the profile has no final",
       [](SingboxBuildOptions& o) {
         o.SplitMode = "include";
         o.SplitDomains = {"example.com"};
       },
       nullptr,
       {"!sniff", "domain_suffix -> Quillnet"},
       "direct",
       false},
  };
  for (const auto& c : cases) {
    // baseOptions is the template's set; the first case shows that it gives the exclude layout
    // with every filter off.
    SingboxBuildOptions o = baseOptions();
    c.tweak(o);
    Json route = {{"rules", profileRules}};
    // A null final in the case leaves the route without one.
    if (!c.final.is_null()) route["final"] = c.final;
    Json cfg = build(profileWith(outbounds, route), o);
    EXPECT_EQ(ruleShapes(cfg["route"]["rules"]), c.rules) << c.name;
    // value() reads without inserting a key and gives null or false when the builder wrote none.
    EXPECT_EQ(cfg["route"].value("final", Json()), c.expectedFinal) << c.name;
    EXPECT_EQ(cfg["route"].value("find_process", false), c.findProcess) << c.name;
  }
}

TEST(BuildSingboxConfig, IncludeTargetPrefersAProxyOutbound) {
  struct Case {
    const char* name;
    Json outbounds;
    Json final;
    const char* target;
  };
  // When the profile's final is direct, the chosen traffic goes to a proxy outbound if there is
  // one, otherwise to Quillnet. When neither exists, it falls back to the tag proxy. Any other
  // final is used as the target.
  const Case cases[] = {
      {"profile has a proxy outbound",
       {selector("proxy"), selector("Quillnet")},
       "direct",
       "proxy"},
      {"only the main selector", {selector("Quillnet")}, "direct", "Quillnet"},
      {"neither exists", {server("vless", "A")}, "direct", "proxy"},
      {"the profile's own final", {selector("Quillnet")}, "A", "A"},
  };
  for (const auto& c : cases) {
    SingboxBuildOptions o = baseOptions();
    o.SplitMode = "include";
    o.SplitDomains = {"example.com"};
    Json cfg = build(profileWith(c.outbounds, {{"final", c.final}}), o);
    EXPECT_EQ(cfg["route"]["rules"].back()["outbound"], c.target) << c.name;
    EXPECT_EQ(cfg["route"]["final"], "direct") << c.name;
  }
}

TEST(BuildSingboxConfig, RuleContents) {
  SingboxBuildOptions o = baseOptions();
  o.ExcludedApps = {"  Telegram.exe\t", "", "Telegram.exe", " "};
  o.SplitPresets = {"ai"};
  o.SplitDomains = {"CHATGPT.com", ".Example.com"};
  o.LanBypass = true;
  o.RuBypass = true;
  o.BlockGambling = true;
  Json rules = build(Json::object(), o)["route"]["rules"];
  // Seven rules: apps, domains, sniff, private IPs, LAN names, RU bypass and gambling. The empty
  // profile adds none, and the AI rule is off.
  ASSERT_EQ(rules.size(), 7u);
  // Trimmed, empty entries dropped, duplicates and order kept.
  EXPECT_EQ(rules[0]["process_name"], Json::array({"Telegram.exe", "Telegram.exe"}));
  const Json& domains = rules[1]["domain_suffix"];
  // Only example.com follows the preset, so CHATGPT.com adds no entry of its own, and .Example.com
  // is lowercased and loses its dot.
  ASSERT_EQ(domains.size(), 12u);  // the eleven of "ai", then example.com
  EXPECT_EQ(domains[0], "openai.com");
  EXPECT_EQ(domains[11], "example.com");
  EXPECT_EQ(rules[4]["domain_suffix"], Json::array({".local", ".lan"}));
  EXPECT_EQ(rules[5]["domain_suffix"].size(), ruBypassDomains.size());
  EXPECT_EQ(rules[5]["domain_suffix"][1], ".рф");
  EXPECT_EQ(rules[6]["domain_suffix"].size(), gamblingDomains.size());
  EXPECT_EQ(rules[6]["action"], "reject");
  EXPECT_FALSE(rules[6].contains("outbound"));
}

TEST(BuildSingboxConfig, SmartMultiRegionRule) {
  struct Case {
    const char* name;
    std::vector<std::string> tags;
    const char* expected;  // empty: no AI rule
  };
  // The pick follows keyword rank, not list order. Tags carrying a Russia marker are excluded.
  // Matching is a case-insensitive substring test that also folds Cyrillic. If no tag is eligible,
  // there is no AI rule.
  const Case cases[] = {
      {"keyword order beats list order",
       {"🇷🇺 Russia", "🇩🇪 Germany", "🇳🇱 Netherlands"},
       "🇳🇱 Netherlands"},
      {"a Russia marker excludes a keyword country",
       {"Russia → Netherlands", "Germany 2"},
       "Germany 2"},
      {"only Russian servers", {"Россия 1", "RUSSIA 2"}, ""},
      {"Cyrillic capitals", {"США", "ГЕРМАНИЯ"}, "ГЕРМАНИЯ"},
      {"plain substring test", {"busa-1", "Finland"}, "busa-1"},
      {"no keyword at all", {"Japan", "Brazil"}, ""},
  };
  for (const auto& c : cases) {
    Json outbounds = Json::array({selector("Quillnet")});
    // Servers follow the selector in the listed order, so a later pick can only come from keyword
    // rank.
    for (const auto& t : c.tags) outbounds.push_back(server("vless", t));
    SingboxBuildOptions o = baseOptions();
    o.SmartMultiRegion = true;
    Json rules = build(profileWith(outbounds), o)["route"]["rules"];
    const Json* aiRule = nullptr;
    for (const auto& r : rules) {
      // The AI rule is recognised by a suffix list as long as aiDomains; if several rules match,
      // the last wins.
      if (r.contains("domain_suffix") && r["domain_suffix"].size() == aiDomains.size()) aiRule = &r;
    }
    if (std::string(c.expected).empty()) {
      EXPECT_EQ(aiRule, nullptr) << c.name;
    } else {
      ASSERT_NE(aiRule, nullptr) << c.name;
      EXPECT_EQ((*aiRule)["outbound"], c.expected) << c.name;
    }
  }
}

TEST(FindCleanAiOutboundTag, Choice) {
  struct Case {
    const char* name;
    Json outbounds;
    std::string expected;
  };
  Json untyped = {{"tag", "Sweden"}};
  // Only server outbounds count: selector, urltest, direct, block and dns do not, while an
  // outbound without a type does. A non-text tag is skipped, and the tag is returned unchanged. A
  // Russia marker anywhere in a tag excludes it.
  const Case cases[] = {
      {"not a list", {{"tag", "Germany"}}, ""},
      {"group outbounds are no servers",
       {selector("Germany auto"),
        {{"type", "urltest"}, {"tag", "Germany fast"}},
        {{"type", "direct"}, {"tag", "germany-direct"}},
        {{"type", "block"}, {"tag", "Germany"}},
        {{"type", "dns"}, {"tag", "Germany dns"}}},
       ""},
      {"tag returned as written", {server("vless", "DE · GERMANY")}, "DE · GERMANY"},
      {"an outbound without a type counts as a server", {untyped}, "Sweden"},
      {"non-text tag skipped",
       {{{"type", "vless"}, {"tag", 5}}, server("vless", "Spain")},
       "Spain"},
      {"Russian keyword and English keyword of one country rank together",
       {server("vless", "Germany"), server("vless", "Испания")},
       "Испания"},
      {"marker anywhere in the tag", {server("vless", "Netherlands (via Russia)")}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(findCleanAiOutboundTag(c.outbounds), c.expected) << c.name;
  }
}

TEST(RegionMarkers, HasRussiaMarker) {
  struct Case {
    std::string_view text;
    bool expected;
  };
  // A case-insensitive substring test over both scripts, so Prussia and россиянин match, a split
  // word does not, and neither does the empty text.
  const Case cases[] = {
      {"Россия", true},        {"🇷🇺 РОССИЯ-2", true}, {"Russia", true},
      {"RUSSIAN relay", true}, {"Belarus", false},    {"россиянин", true},
      {"Рос сия", false},      {"", false},           {"Prussia", true},
  };
  for (const auto& c : cases) EXPECT_EQ(hasRussiaMarker(c.text), c.expected) << c.text;
}

// ---------------------------------------------------------------------------------------
// Copies and output form.

TEST(CloneMap, DeepCopyThatSharesNothing) {
  Json original = {{"a", {{"b", Json::array({1, 2})}}}, {"s", "x"}};
  auto copy = cloneMap(original);
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(*copy, original);
  (*copy)["a"]["b"].push_back(3);
  // Growing the copy's array leaves the original at two elements.
  EXPECT_EQ(original["a"]["b"].size(), 2u);
}

TEST(CloneMap, Numbers) {
  Json original = {{"whole", 443.0},   {"fraction", 0.5}, {"int", 1400},
                   {"negative", -2.0}, {"big", 1e300},    {"unsigned", 18446744073709551615ULL}};
  auto copy = cloneMap(original);
  ASSERT_TRUE(copy.has_value());
  // Floats with whole values come out as integers and fractions stay as they are. 1e300 stays a
  // float, and the largest uint64 keeps every digit.
  EXPECT_EQ(encodeJson((*copy)["whole"]), "443");
  EXPECT_EQ(encodeJson((*copy)["negative"]), "-2");
  EXPECT_EQ(encodeJson((*copy)["fraction"]), "0.5");
  EXPECT_EQ(encodeJson((*copy)["int"]), "1400");
  EXPECT_TRUE((*copy)["big"].is_number_float());
  EXPECT_EQ(encodeJson((*copy)["unsigned"]), "18446744073709551615");
}

// Whatever shape the original has, the copy is what encoding it and decoding the text gives:
// texts and keys with invalid UTF-8 repaired, numbers that JSON cannot spell as null, and
// nothing for nesting the decoder refuses.
TEST(CloneMap, SameAsTheTextRoundTrip) {
  auto nested = [](int depth) {
    // Each pass wraps the object once more, so nested(d) has d levels counting the innermost.
    Json v = Json::object();
    for (int i = 1; i < depth; ++i) v = Json{{"n", v}};
    return v;
  };
  const std::string badText = std::string("ok") + char(0xff) + "end";
  // The last case reaches the limit with kMaxJsonDepth - 1 arrays inside the outer object.
  const std::vector<std::pair<std::string, Json>> cases = {
      {"plain", {{"outbounds", Json::array({{{"tag", "Россия #1"}, {"port", 443.0}}})}}},
      {"invalid UTF-8 in a text", {{"tag", badText}, {"other", "fine"}}},
      {"invalid UTF-8 in a key", {{badText, 1}, {"b", Json::array({badText})}}},
      {"not a finite number", {{"nan", std::nan("")}, {"inf", HUGE_VAL}}},
      {"nesting at the limit", nested(kMaxJsonDepth)},
      {"nesting beyond it", nested(kMaxJsonDepth + 1)},
      {"lists at the limit",
       {{"l",
         Json::parse(std::string(kMaxJsonDepth - 1, '[') + std::string(kMaxJsonDepth - 1, ']'))}}},
  };
  for (const auto& [what, original] : cases) {
    SCOPED_TRACE(what);
    auto reference = parseJson(encodeJson(original));
    auto copy = cloneMap(original);
    // cloneMap must fail exactly where the round trip fails, and where both succeed their
    // encodings must agree.
    ASSERT_EQ(copy.has_value(), reference.has_value());
    if (copy) {
      EXPECT_EQ(encodeJson(*copy), encodeJson(*reference));
    }
  }
}

TEST(CloneMap, NothingForNonObjects) {
  // Only objects are cloned; null, arrays, numbers and texts give nothing.
  for (const Json& j : {Json(), Json::array(), Json(1), Json("s")}) {
    EXPECT_FALSE(cloneMap(j).has_value()) << j.dump();
  }
}

TEST(BuildSingboxConfig, OutputForm) {
  Json profile = {{"outbounds", Json::array({server("vless", "A")})}, {"zeta", 1}, {"alpha", 2}};
  // The profile's zeta and alpha sort around the builder's experimental key, which shows that keys
  // are in ascending order rather than insertion order.
  auto text = BuildSingboxConfig(profile, baseOptions());
  ASSERT_TRUE(text.has_value());
  // Two-space indentation, keys ascending, no trailing line end.
  EXPECT_EQ(text->rfind("{\n  \"alpha\": 2,\n  \"experimental\": {\n    \"clash_api\"", 0), 0u)
      << *text;
  EXPECT_NE(text->back(), '\n');
  // Defaults also show in the text: listen port 20808 and a timestamp flag set to true.
  EXPECT_NE(text->find("\"listen_port\": 20808"), std::string::npos);
  EXPECT_NE(text->find("\"timestamp\": true"), std::string::npos);
}
