/*
 * Tests the Xray configuration builder through one helper, build. build fills XrayBuildOptions
 * from an Args record with test defaults, calls BuildXrayConfigWithPadding, and checks that the
 * input outbounds come back unchanged. The golden tests compare the whole text of a few profiles
 * with committed files, and check a generated thousand-server profile against FNV-1a digests. The
 * other tests parse the text back and check one area each: the main outbound and balancer, rule
 * layouts, ports, the outbound copies, XHTTP padding, failures and the text format.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/xray_config.h"
#include "util/json.h"

using namespace quillnet;

namespace {

// Every build passes this as ObservatoryURL, and MainOutboundAndAutomaticMode expects it as the
// burst observatory's ping destination.
constexpr const char* kObservatory = "https://probe.example/generate_204";

// When parsing fails, records a non-fatal failure that shows the text and returns a default Json,
// so a bad fixture fails the test without ending it.
Json parse(std::string_view text) {
  auto r = parseJson(text);
  EXPECT_TRUE(r.has_value()) << text;
  return r ? *r : Json();
}

// Profile outbounds as the service sends them.
constexpr const char* kRu = R"({"tag": "🇷🇺 Россия", "label": "Россия · VLESS Reality",
  "_ping_hint": 12, "protocol": "vless",
  "settings": {"vnext": [{"address": "ru.example.net", "port": 443, "users": [{"id":
    "11111111-1111-4111-8111-111111111111", "encryption": "none", "flow": "xtls-rprx-vision"}]}]},
  "streamSettings": {"network": "tcp", "security": "reality", "realitySettings": {"serverName":
    "www.example.com", "publicKey": "cHVibGljLWtleS1ydQ", "shortId": "a1b2",
    "fingerprint": "chrome"}}})";
constexpr const char* kDe = R"({"tag": "🇩🇪 Германия", "label": "Германия", "protocol": "vless",
  "settings": {"vnext": [{"address": "de.example.net", "port": 8443, "users": [{"id":
    "22222222-2222-4222-8222-222222222222", "encryption": "none"}]}]},
  "streamSettings": {"network": "xhttp", "security": "tls", "tlsSettings": {"serverName":
    "de.example.net", "alpn": ["h2", "http/1.1"]}, "xhttpSettings": {"path": "/xh",
    "mode": "auto"}},
  "mux": {"enabled": false, "concurrency": -1}})";
constexpr const char* kNl = R"({"tag": "🇳🇱 Нидерланды", "_source": {"id": 7},
  "protocol": "trojan",
  "settings": {"servers": [{"address": "nl.example.net", "port": 443, "password": "secret-nl"}]},
  "streamSettings": {"network": "ws", "security": "tls", "wsSettings": {"path": "/ws",
    "headers": {"Host": "nl.example.net"}}}})";
// For the padding golden case: kFi brings its own xPaddingBytes, kSe holds xhttpSettings as text,
// and kPl has no xhttpSettings at all.
constexpr const char* kFi = R"({"tag": "🇫🇮 Финляндия", "label": "Финляндия", "protocol": "vless",
  "settings": {"vnext": [{"address": "fi.example.net", "port": 443, "users": [{"id":
    "33333333-3333-4333-8333-333333333333", "encryption": "none"}]}]},
  "streamSettings": {"network": "xhttp", "security": "tls", "xhttpSettings": {"path": "/fi",
    "xPaddingBytes": "100-500"}}})";
constexpr const char* kSe = R"({"tag": "🇸🇪 Швеция", "protocol": "vless",
  "settings": {"vnext": [{"address": "se.example.net", "port": 443, "users": [{"id":
    "44444444-4444-4444-8444-444444444444", "encryption": "none"}]}]},
  "streamSettings": {"network": "xhttp", "xhttpSettings": "broken"}})";
constexpr const char* kPl = R"({"tag": "🇵🇱 Польша", "protocol": "vless",
  "settings": {"vnext": [{"address": "pl.example.net", "port": 443, "users": [{"id":
    "55555555-5555-4555-8555-555555555555", "encryption": "none"}]}]},
  "streamSettings": {"network": "xhttp", "security": "none"}})";

// Parses the texts in the given order; a text that fails to parse adds a default Json and a test
// failure.
std::vector<Json> profile(std::initializer_list<const char*> texts) {
  std::vector<Json> out;
  for (const char* t : texts) out.push_back(parse(t));
  return out;
}

// A server with only a tag (and a protocol), for the cases where only tags matter.
Json server(std::string_view tag) {
  // Holds nothing the builder removes, so a built copy can be compared with server(tag) directly,
  // as EntriesThatAreNotObjectsAreSkipped does.
  return Json{{"tag", tag}, {"protocol", "vless"}};
}

std::vector<Json> servers(std::initializer_list<std::string_view> tags) {
  std::vector<Json> out;
  for (auto t : tags) out.push_back(server(t));
  return out;
}

// The defaults every test gets unless it overrides them: proxy port 20808, metrics port 20810, the
// exclude layout, RU bypass on, padding off and no selected server.
struct Args {
  std::vector<Json> outbounds;
  std::vector<std::string> directDomains;
  int proxyPort = 20808;
  std::string selected;
  std::vector<std::string> splitDomains;
  std::vector<std::string> splitPresets;
  std::string splitMode = "exclude";
  bool ruBypass = true;
  int metricsPort = 20810;
  bool padding = false;
};

// Every build goes through here, so every test also checks that the profile's objects are
// exactly as they were before.
Result<std::string> build(const Args& a) {
  // Compared with the input after the build; the check runs even when the build fails.
  const std::vector<Json> before = a.outbounds;
  XrayBuildOptions o;
  o.ProxyPort = a.proxyPort;
  o.SelectedServer = a.selected;
  o.SplitDomains = a.splitDomains;
  o.SplitPresets = a.splitPresets;
  o.SplitMode = a.splitMode;
  o.RuBypass = a.ruBypass;
  o.MetricsPort = a.metricsPort;
  o.Padding = a.padding;
  o.ObservatoryURL = kObservatory;
  auto r = BuildXrayConfigWithPadding(a.outbounds, a.directDomains, o);
  EXPECT_EQ(a.outbounds, before) << "the builder changed the profile";
  return r;
}

// A failed build records its error message and yields a default Json in place of the parsed
// configuration.
Json buildJson(const Args& a) {
  auto r = build(a);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? parse(*r) : Json();
}

// The golden files live under the tests directory that QUILLNET_TESTS_DIR names.
std::filesystem::path goldenDir() {
  return std::filesystem::path(QUILLNET_TESTS_DIR) / "golden" / "xray";
}

// Binary mode, so line ends reach the comparison untranslated. A file that cannot be opened gives
// an empty string, which the golden test reports as missing.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// --- Golden configurations ------------------------------------------------------------

struct GoldenCase {
  const char* file;
  Args args;
};

// Each case names its golden file without ".json" together with the Args that must build it; the
// cases are checked in this order.
std::vector<GoldenCase> goldenCases() {
  std::vector<GoldenCase> cases;
  {
    // Automatic choice among Russian, German and Dutch servers; exclude layout with the
    // profile's direct domains and the user's own domains.
    Args a;
    a.outbounds = profile({kRu, kDe, kNl});
    a.directDomains = {"yandex.ru", "domain:vk.com"};
    a.selected = "⚡ Auto";
    a.splitDomains = {"Example.ORG", ".news.example"};
    cases.push_back({"auto_exclude", a});
  }
  {
    // A chosen server; RU bypass off; ports 0 mean the defaults.
    Args a;
    a.outbounds = profile({kRu, kDe, kNl});
    a.directDomains = {"yandex.ru"};
    a.selected = "🇳🇱 Нидерланды";
    a.ruBypass = false;
    a.proxyPort = 0;
    a.metricsPort = 0;
    cases.push_back({"selected_server", a});
  }
  {
    // Padding on: XHTTP outbounds with and without their own padding, a broken
    // "xhttpSettings", a missing one, and a WebSocket outbound.
    Args a;
    a.outbounds = profile({kDe, kFi, kNl, kSe, kPl});
    a.proxyPort = 30000;
    a.metricsPort = 0;
    a.padding = true;
    cases.push_back({"padding", a});
  }
  {
    // Include layout in automatic mode, with domains in each of the written forms.
    Args a;
    a.outbounds = profile({kRu, kDe, kNl});
    a.directDomains = {"yandex.ru"};
    a.selected = "⚡ Авто";
    a.splitMode = "include";
    a.splitDomains = {"geosite:openai", ".ChatGPT.com", "claude.ai", "full:api.example.com"};
    cases.push_back({"include_auto", a});
  }
  // The same odd profile is built without and with padding, into two separate golden files.
  for (bool padding : {false, true}) {
    // Values that the copy for the core changes or that need care when written: whole
    // numbers held as floating-point values (within and beyond the exact range, negative
    // zero, out of the integer range), numbers that are not finite, invalid UTF-8 in texts
    // and keys, characters written escaped, empty containers, and an outbound with nothing
    // but client keys.
    Args a;
    // "label" and "_hint" are top-level keys that the copy drops. The XHTTP streamSettings have no
    // xPaddingBytes, so the padded run exercises the padding step on this outbound too.
    Json odd = {{"tag", "odd <&> \u2028"},
                {"label", "drop"},
                {"_hint", 1.0},
                {"protocol", "vless"},
                {"settings",
                 {{"port", 443.0},
                  {"negZero", -0.0},
                  {"beyondExact", 1152921504606846976.0},
                  {"huge", 1e300},
                  {"half", 0.5},
                  {"max", std::numeric_limits<uint64_t>::max()},
                  {"min", std::numeric_limits<int64_t>::min()},
                  {"emptyObject", Json::object()},
                  {"emptyList", Json::array()},
                  {"text", "quote \" back \\ nl \n tab \t ctl \x01 \u2029 😀"}}},
                {"streamSettings", {{"network", "xhttp"}, {"xhttpSettings", {{"path", "/o"}}}}}};
    Json broken = {{"tag", "broken"},
                   {"protocol", "vless"},
                   {"settings", {{"bad\xc3", "x\xff\xfey"}, {"port", 8443.0}}}};
    // The only outbound here without a protocol; its infinities come from HUGE_VAL.
    Json notFinite = {{"tag", "infinite"},
                      {"settings", {{"inf", HUGE_VAL}, {"negInf", -HUGE_VAL}, {"port", 1.0}}}};
    Json clientOnly = {{"label", "only"}, {"_x", 1}};
    a.outbounds = {odd, broken, notFinite, clientOnly, server("plain")};
    a.padding = padding;
    cases.push_back({padding ? "odd_values_padded" : "odd_values", a});
  }
  {
    // Include chosen with nothing to include falls back to the exclude layout; a single
    // server never turns automatic mode on.
    Args a;
    a.outbounds = profile({kDe});
    a.directDomains = {"yandex.ru"};
    a.splitMode = "include";
    cases.push_back({"include_empty_single", a});
  }
  return cases;
}

// One trailing newline is removed from the file, since the builder writes no final line end (see
// TextFormat). A missing file or a failed build stops the loop at that case.
TEST(XrayConfigGolden, MatchesCommittedFiles) {
  for (const auto& c : goldenCases()) {
    SCOPED_TRACE(c.file);
    std::string expected = readFile(goldenDir() / (std::string(c.file) + ".json"));
    ASSERT_FALSE(expected.empty()) << "missing golden file";
    if (expected.back() == '\n') expected.pop_back();
    auto got = build(c.args);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, expected);
  }
}

// A large profile, built byte for byte as the committed digest of its text says (a
// thousand servers make too large a file to keep): catches any change in how a big list is
// ordered, copied or written.
uint64_t fnv1a(std::string_view text) {
  // The 64-bit FNV-1a offset basis and prime. Each byte is XORed in and then multiplied, wrapping
  // around in uint64_t.
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// Server i gets the Russian tag when i is a multiple of 10 and the German tag otherwise. It copies
// kDe when i is a multiple of 3, kRu otherwise, and gets the port 443.0 as a float when i is a
// multiple of 7. Every server has its own tag, label, "_order" and address. For example, i = 0 is
// a Russian-tagged kDe copy with port 443.0, and i = 1 a German-tagged kRu copy.
std::vector<Json> manyServers(int n) {
  std::vector<Json> out;
  for (int i = 0; i < n; ++i) {
    const std::string country = i % 10 == 0 ? "🇷🇺 Россия" : "🇩🇪 Германия";
    Json ob = parse(i % 3 == 0 ? kDe : kRu);
    ob["tag"] = country + " #" + std::to_string(i);
    ob["label"] = country + " · " + std::to_string(i);
    ob["_order"] = i;
    ob["settings"]["vnext"][0]["address"] = "s" + std::to_string(i) + ".example.net";
    if (i % 7 == 0) ob["settings"]["vnext"][0]["port"] = 443.0;
    out.push_back(std::move(ob));
  }
  return out;
}

// Each case rebuilds the same 1000 servers with the same domains and the "ai" preset, then
// compares the digest of the whole text. The failure message adds the text's size.
TEST(XrayConfigGolden, ThousandServers) {
  struct Case {
    const char* name;
    std::string selected;
    bool padding;
    uint64_t digest;
  };
  const Case cases[] = {
      {"automatic", "", false, 0x46dc6a9335c1fddeull},
      {"automatic, padded", "", true, 0x5ec621aba8e5c3c4ull},
      {"chosen server", "🇩🇪 Германия #500", false, 0x5c9892190e219480ull},
  };
  for (const auto& c : cases) {
    Args a;
    a.outbounds = manyServers(1000);
    a.directDomains = {"yandex.ru", "vk.com"};
    a.splitDomains = {"example.org", ".news.example"};
    a.splitPresets = {"ai"};
    a.selected = c.selected;
    a.padding = c.padding;
    auto got = build(a);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(fnv1a(*got), c.digest) << c.name << ": " << got->size() << " bytes";
  }
}

// --- Main outbound, balancer and automatic mode ---------------------------------------

TEST(XrayConfig, MainOutboundAndAutomaticMode) {
  struct Case {
    const char* name;
    std::vector<Json> outbounds;
    std::string selected;
    std::vector<Json> expectedOrder;      // tags (or null for none) of the server outbounds
    Json catchAll;                        // the target keys of the last rule
    std::vector<std::string> candidates;  // empty: no balancer, no observatory
  };
  // Outbounds whose tag is missing or not text, for the cases that must neither select nor list
  // them as candidates.
  Json noTag = Json{{"protocol", "vless"}};
  Json numericTag = Json{{"tag", 5}, {"protocol", "vless"}};
  // The main outbound is the one whose tag matches the selection exactly. Failing that, it is the
  // first tagged server without "russia" or "россия" in its tag in any letter case. Failing both,
  // it is the first outbound. The main outbound moves to the front and the rest keep their order:
  // РОССИЯ, RUSSIA-2, de, nl becomes de, РОССИЯ, RUSSIA-2, nl.
  const Case cases[] = {
      {"one server, empty selection", servers({"de"}), "", {"de"}, {{"outboundTag", "de"}}, {}},
      {"one server, auto selection",
       servers({"de"}),
       "⚡ Auto",
       {"de"},
       {{"outboundTag", "de"}},
       {}},
      {"two Russian servers, empty selection: both are candidates",
       servers({"Russia 1", "🇷🇺 Россия 2"}),
       "",
       {"Russia 1", "🇷🇺 Россия 2"},
       {{"balancerTag", "auto-bal"}},
       {"Russia 1", "🇷🇺 Россия 2"}},
      {"Russia markers in any letter case",
       servers({"РОССИЯ", "RUSSIA-2", "de", "nl"}),
       "⚡ Авто",
       {"de", "РОССИЯ", "RUSSIA-2", "nl"},
       {{"balancerTag", "auto-bal"}},
       {"de", "nl"}},
      {"\"ru\" alone is no Russia marker",
       servers({"ru-1", "de", "russia-2"}),
       "",
       {"ru-1", "de", "russia-2"},
       {{"balancerTag", "auto-bal"}},
       {"ru-1", "de"}},
      {"one server outside Russia: the whole list",
       servers({"russia-1", "de", "russia-2"}),
       "",
       {"de", "russia-1", "russia-2"},
       {{"balancerTag", "auto-bal"}},
       {"de", "russia-1", "russia-2"}},
      {"selected Russian server wins and turns automatic mode off",
       servers({"de", "russia-1", "nl"}),
       "russia-1",
       {"russia-1", "de", "nl"},
       {{"outboundTag", "russia-1"}},
       {}},
      {"unknown selection: first server outside Russia, no balancer",
       servers({"russia-1", "de", "nl"}),
       "🇯🇵 Japan",
       {"de", "russia-1", "nl"},
       {{"outboundTag", "de"}},
       {}},
      {"all Russian, unknown selection: the first one",
       servers({"russia-1", "russia-2"}),
       "gone",
       {"russia-1", "russia-2"},
       {{"outboundTag", "russia-1"}},
       {}},
      {"selection is matched exactly",
       servers({"de", "nl"}),
       "NL",
       {"de", "nl"},
       {{"outboundTag", "de"}},
       {}},
      {"a non-text tag counts as no tag",
       {numericTag, server("de")},
       "",
       {"de", 5},
       {{"outboundTag", "de"}},
       {}},
      {"an empty selection does not pick an untagged outbound",
       {noTag, server("de")},
       "",
       {"de", nullptr},
       {{"outboundTag", "de"}},
       {}},
      {"no tag outside Russia: the untagged first outbound leads",
       {noTag, server("russia-1"), server("russia-2")},
       "",
       {nullptr, "russia-1", "russia-2"},
       {{"balancerTag", "auto-bal"}},
       {"russia-1", "russia-2"}},
  };
  // A balancer appears only for an empty selection or the automatic texts used here, and only with
  // at least two candidates. The candidates are the tagged servers outside Russia when there are
  // two or more, otherwise all tagged servers; ru-1, de, russia-2 gives ru-1 and de.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Args a;
    a.outbounds = c.outbounds;
    a.selected = c.selected;
    Json cfg = buildJson(a);
    const Json& obs = cfg["outbounds"];
    // The server copies come first, followed by exactly two fixed outbounds, direct and block.
    ASSERT_EQ(obs.size(), c.expectedOrder.size() + 2);
    for (size_t i = 0; i < c.expectedOrder.size(); ++i) {
      // An outbound without "tag" reads as null, to match the nullptr entries.
      EXPECT_EQ(obs[i].contains("tag") ? obs[i]["tag"] : Json(), c.expectedOrder[i]) << i;
    }
    EXPECT_EQ(obs[obs.size() - 2], parse(R"({"protocol": "freedom", "tag": "direct"})"));
    EXPECT_EQ(obs[obs.size() - 1], parse(R"({"protocol": "blackhole", "tag": "block"})"));

    // Only the catch-all rule's target varies, so type and network are removed before the
    // comparison, after network has been checked on its own.
    Json last = cfg["routing"]["rules"].back();
    EXPECT_EQ(last["network"], "tcp,udp");
    last.erase("type");
    last.erase("network");
    EXPECT_EQ(last, c.catchAll);

    // With no candidates, neither routing.balancers nor burstObservatory may appear. Otherwise the
    // single auto-bal balancer picks by leastPing among the candidates, and the observatory probes
    // those same tags.
    if (c.candidates.empty()) {
      EXPECT_FALSE(cfg["routing"].contains("balancers"));
      EXPECT_FALSE(cfg.contains("burstObservatory"));
    } else {
      Json balancers = Json::array({{{"tag", "auto-bal"},
                                     {"selector", c.candidates},
                                     {"strategy", {{"type", "leastPing"}}}}});
      EXPECT_EQ(cfg["routing"]["balancers"], balancers);
      EXPECT_EQ(cfg["burstObservatory"]["subjectSelector"], Json(c.candidates));
      EXPECT_EQ(cfg["burstObservatory"]["pingConfig"]["destination"], kObservatory);
    }
  }
}

// --- Rules for split tunnelling -------------------------------------------------------

TEST(XrayConfig, RuleLayouts) {
  struct Case {
    const char* name;
    std::string splitMode;
    std::vector<std::string> domains;
    std::vector<std::string> presets;
    bool ruBypass;
    std::vector<std::string> direct;
    const char* rulesAfterIp;  // JSON list of the rules that follow the private-network rule
  };
  // Exclude sends the user's domains direct and the rest to the server. Include does the reverse,
  // but only when something is chosen; otherwise it falls back to exclude. The profile's direct
  // domains come first, unchanged, and only in the exclude layout with RU bypass on. A user domain
  // with a prefix such as geosite:, regexp: or keyword: is kept as written. Any other is
  // lowercased, loses a leading dot and gets "domain:".
  const Case cases[] = {
      {"exclude, nothing chosen, no direct list",
       "exclude",
       {},
       {},
       true,
       {},
       R"([{"type": "field", "network": "tcp,udp", "outboundTag": "de"}])"},
      {"RU bypass off: the profile's direct domains are not used",
       "exclude",
       {},
       {},
       false,
       {"yandex.ru"},
       R"([{"type": "field", "network": "tcp,udp", "outboundTag": "de"}])"},
      {"RU bypass on: direct domains unchanged, before the user's",
       "exclude",
       {"a.example"},
       {},
       true,
       {"yandex.ru", ".mail.ru"},
       R"([{"type": "field", "domain": ["yandex.ru", ".mail.ru"], "outboundTag": "direct"},
           {"type": "field", "domain": ["domain:a.example"], "outboundTag": "direct"},
           {"type": "field", "network": "tcp,udp", "outboundTag": "de"}])"},
      {"include with nothing chosen goes all through the tunnel",
       "include",
       {},
       {},
       true,
       {"yandex.ru"},
       R"([{"type": "field", "domain": ["yandex.ru"], "outboundTag": "direct"},
           {"type": "field", "network": "tcp,udp", "outboundTag": "de"}])"},
      {"include ignores the profile's direct domains",
       "include",
       {"a.example"},
       {},
       true,
       {"yandex.ru"},
       R"([{"type": "field", "domain": ["domain:a.example"], "outboundTag": "de"},
           {"type": "field", "network": "tcp,udp", "outboundTag": "direct"}])"},
      {"split mode is matched exactly",
       "Include",
       {"a.example"},
       {},
       false,
       {},
       R"([{"type": "field", "domain": ["domain:a.example"], "outboundTag": "direct"},
           {"type": "field", "network": "tcp,udp", "outboundTag": "de"}])"},
      {"written forms of own domains",
       "exclude",
       {"geosite:netflix", "regexp:.*\\.example$", ".Lead.Example", "keyword:ads", "x.example"},
       {},
       false,
       {},
       R"([{"type": "field", "domain": ["geosite:netflix", "regexp:.*\\.example$",
             "domain:lead.example", "keyword:ads", "domain:x.example"], "outboundTag": "direct"},
           {"type": "field", "network": "tcp,udp", "outboundTag": "de"}])"},
      {"unknown presets add nothing",
       "include",
       {},
       {"no_such_preset"},
       false,
       {},
       R"([{"type": "field", "network": "tcp,udp", "outboundTag": "de"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Args a;
    a.outbounds = servers({"de"});
    a.splitMode = c.splitMode;
    a.splitDomains = c.domains;
    a.splitPresets = c.presets;
    a.ruBypass = c.ruBypass;
    a.directDomains = c.direct;
    Json rules = buildJson(a)["routing"]["rules"];
    ASSERT_GE(rules.size(), 1u);
    // In every case here the private-network rule comes first and sends these private and local
    // address ranges direct.
    EXPECT_EQ(rules[0], parse(R"({"type": "field", "outboundTag": "direct", "ip": ["10.0.0.0/8",
        "172.16.0.0/12", "192.168.0.0/16", "127.0.0.0/8", "169.254.0.0/16", "100.64.0.0/10",
        "::1/128", "fc00::/7", "fe80::/10"]})"));
    rules.erase(rules.begin());
    EXPECT_EQ(rules, parse(c.rulesAfterIp));
  }
}

// Presets alone select the include layout, and their country suffixes (kept with a dot by
// the preset expansion) become plain "domain:" entries.
TEST(XrayConfig, PresetsOnlyUseIncludeLayout) {
  // A preset alone is enough for the include layout: three rules, namely private networks, the
  // preset's domains to the server, and everything else direct.
  Args a;
  a.outbounds = servers({"de"});
  a.splitMode = "include";
  a.splitPresets = {"ru_banks"};
  Json rules = buildJson(a)["routing"]["rules"];
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[1]["outboundTag"], "de");
  const Json& domains = rules[1]["domain"];
  ASSERT_GE(domains.size(), 4u);
  EXPECT_EQ(domains[0], "domain:ru");
  EXPECT_EQ(domains[1], "domain:рф");
  EXPECT_EQ(domains[2], "domain:su");
  EXPECT_EQ(domains[3], "domain:xn--p1ai");
  // The loop checks the whole list, not only the first four entries, so no entry may keep the dot
  // of its suffix.
  for (const auto& d : domains) {
    const std::string& s = d.get_ref<const std::string&>();
    EXPECT_TRUE(s.rfind("domain:", 0) == 0 && s.find("domain:.") == std::string::npos) << s;
  }
  EXPECT_EQ(rules[2], parse(R"({"type": "field", "network": "tcp,udp", "outboundTag": "direct"})"));
}

// --- Ports ----------------------------------------------------------------------------

TEST(XrayConfig, Ports) {
  struct Case {
    int proxy, metrics;
    int http, socks;
    const char* metricsListen;
  };
  // A proxy port of zero or below means 20808. HTTP listens on the proxy port and SOCKS on the
  // next one. A metrics port of zero or below means the port after SOCKS, on 127.0.0.1. For
  // example, proxy 30000 with metrics 0 gives HTTP 30000, SOCKS 30001 and metrics 30002.
  const Case cases[] = {
      {20808, 20810, 20808, 20809, "127.0.0.1:20810"}, {0, 0, 20808, 20809, "127.0.0.1:20810"},
      {-7, -1, 20808, 20809, "127.0.0.1:20810"},       {30000, 0, 30000, 30001, "127.0.0.1:30002"},
      {30000, 9090, 30000, 30001, "127.0.0.1:9090"},   {0, 9090, 20808, 20809, "127.0.0.1:9090"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.proxy << "/" << c.metrics);
    Args a;
    a.outbounds = servers({"de"});
    a.proxyPort = c.proxy;
    a.metricsPort = c.metrics;
    Json cfg = buildJson(a);
    // The two inbounds must come in this order: socks-in, then http-in.
    ASSERT_EQ(cfg["inbounds"].size(), 2u);
    EXPECT_EQ(cfg["inbounds"][0]["tag"], "socks-in");
    EXPECT_EQ(cfg["inbounds"][0]["port"], c.socks);
    EXPECT_EQ(cfg["inbounds"][1]["tag"], "http-in");
    EXPECT_EQ(cfg["inbounds"][1]["port"], c.http);
    EXPECT_EQ(cfg["metrics"]["listen"], c.metricsListen);
  }
}

// --- Outbound copies ------------------------------------------------------------------

TEST(XrayConfig, ClientOnlyKeysAreDroppedAtTheTopLevelOnly) {
  // Top-level keys named "label" or starting with '_' are dropped. "label_color" and "x_" stay,
  // and the same names inside settings are left alone.
  Args a;
  a.outbounds = {parse(R"({"tag": "de", "label": "Germany", "_id": 1, "_": true,
      "label_color": "red", "x_": 2, "protocol": "vless",
      "settings": {"label": "inner", "_inner": 3}})")};
  Json cfg = buildJson(a);
  EXPECT_EQ(cfg["outbounds"][0], parse(R"({"tag": "de", "label_color": "red", "x_": 2,
      "protocol": "vless", "settings": {"label": "inner", "_inner": 3}})"));
}

// A profile decoded elsewhere may hold whole numbers as floating-point values; the core's
// integer fields refuse "443.0", so they must come out as integers.
TEST(XrayConfig, WholeNumbersReachTheCoreAsIntegers) {
  // Checked with padding both off and on, so the number conversion holds for both settings.
  for (bool padding : {false, true}) {
    Args a;
    a.outbounds = {Json{{"tag", "de"},
                        {"protocol", "vless"},
                        {"settings", {{"vnext", Json::array({{{"port", 443.0}}})}}},
                        {"mux", {{"concurrency", -1.0}, {"ratio", 0.5}}}}};
    a.padding = padding;
    const Json ob = buildJson(a)["outbounds"][0];
    const Json& port = ob["settings"]["vnext"][0]["port"];
    const Json& concurrency = ob["mux"]["concurrency"];
    // is_number_integer is needed because Json compares 443.0 equal to 443. A real fraction such
    // as 0.5 stays as it was.
    EXPECT_TRUE(port.is_number_integer() && port == 443) << port;
    EXPECT_TRUE(concurrency.is_number_integer() && concurrency == -1) << concurrency;
    EXPECT_EQ(ob["mux"]["ratio"], 0.5);
  }
}

TEST(XrayConfig, Padding) {
  struct Case {
    const char* name;
    const char* stream;    // "streamSettings" of the profile outbound; null: none
    const char* expected;  // in the built configuration; null: none
    bool padding = true;
  };
  // With padding on, only streamSettings that is an object with network exactly "xhttp" changes.
  // xhttpSettings gets xPaddingBytes "200-1200", and is created when absent or replaced when not
  // an object. Any xPaddingBytes the service already set is kept, whatever its value or type.
  const Case cases[] = {
      {"xhttp without settings", R"({"network": "xhttp"})",
       R"({"network": "xhttp", "xhttpSettings": {"xPaddingBytes": "200-1200"}})"},
      {"service's padding kept even when null", R"({"network": "xhttp", "xhttpSettings":
         {"xPaddingBytes": null}})",
       R"({"network": "xhttp", "xhttpSettings": {"xPaddingBytes": null}})"},
      {"service's padding kept whatever its type", R"({"network": "xhttp", "xhttpSettings":
         {"xPaddingBytes": {"from": 10, "to": 20}}})",
       R"({"network": "xhttp", "xhttpSettings": {"xPaddingBytes": {"from": 10, "to": 20}}})"},
      {"xhttpSettings of the wrong type is replaced",
       R"({"network": "xhttp", "xhttpSettings": [1, 2]})",
       R"({"network": "xhttp", "xhttpSettings": {"xPaddingBytes": "200-1200"}})"},
      {"network is matched exactly", R"({"network": "XHTTP"})", R"({"network": "XHTTP"})"},
      {"network of the wrong type", R"({"network": ["xhttp"]})", R"({"network": ["xhttp"]})"},
      {"websocket unchanged", R"({"network": "ws", "wsSettings": {"path": "/"}})",
       R"({"network": "ws", "wsSettings": {"path": "/"}})"},
      {"streamSettings of the wrong type", R"("xhttp")", R"("xhttp")"},
      {"no streamSettings", nullptr, nullptr},
      {"padding off", R"({"network": "xhttp"})", R"({"network": "xhttp"})", false},
      {"settings before and after the padding's place, and members after the settings",
       R"({"network": "xhttp", "security": "tls", "xhttpSettings": {"mode": "auto",
         "path": "/x", "xmux": {"maxConcurrency": 4}}, "xtlsSettings": {}, "zz": 1})",
       R"({"network": "xhttp", "security": "tls", "xhttpSettings": {"mode": "auto",
         "path": "/x", "xPaddingBytes": "200-1200", "xmux": {"maxConcurrency": 4}},
         "xtlsSettings": {}, "zz": 1})"},
      {"members after the settings' place, settings absent",
       R"({"network": "xhttp", "zz": [1, {"b": 2, "a": 1}]})",
       R"({"network": "xhttp", "xhttpSettings": {"xPaddingBytes": "200-1200"},
         "zz": [1, {"a": 1, "b": 2}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json ob = server("de");
    if (c.stream) ob["streamSettings"] = parse(c.stream);
    Args a;
    a.outbounds = {ob};
    a.padding = c.padding;
    // Written as the encoder writes the configuration: keys ascending, two-space indents.
    const auto text = build(a);
    ASSERT_TRUE(text);
    // Re-encoding the parsed text must reproduce the text, so the added members also land in
    // ascending key order, as the last two cases show.
    EXPECT_EQ(*text, encodeIndented(parse(*text)));
    // A second build, parsed, supplies the outbound; its streamSettings is absent only when the
    // profile had none.
    Json built = buildJson(a)["outbounds"][0];
    if (c.expected) {
      EXPECT_EQ(built["streamSettings"], parse(c.expected));
    } else {
      EXPECT_FALSE(built.contains("streamSettings"));
    }
  }
}

// --- Failures and odd shapes ----------------------------------------------------------

TEST(XrayConfig, NoOutbounds) {
  // The empty list and a list with no object entries fail with the same message, with padding off
  // and on. An array that holds an object still does not count as an outbound.
  const std::vector<std::vector<Json>> lists = {
      {},
      {Json("not an object"), Json(42), Json(nullptr), Json::array({server("de")})},
  };
  for (bool padding : {false, true}) {
    for (const auto& list : lists) {
      Args a;
      a.outbounds = list;
      a.padding = padding;
      auto r = build(a);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), "no outbounds for xray core");
    }
  }
}

// Entries that are not objects are left out, and the object entries keep their order and content,
// followed by direct and block.
TEST(XrayConfig, EntriesThatAreNotObjectsAreSkipped) {
  for (bool padding : {false, true}) {
    Args a;
    a.outbounds = {Json("junk"), server("de"), Json(7), server("nl")};
    a.padding = padding;
    Json obs = buildJson(a)["outbounds"];
    ASSERT_EQ(obs.size(), 4u);
    EXPECT_EQ(obs[0], server("de"));
    EXPECT_EQ(obs[1], server("nl"));
  }
}

TEST(XrayConfig, TextFormat) {
  Args a;
  a.outbounds = servers({"de"});
  auto r = build(a);
  ASSERT_TRUE(r.has_value());
  // Two-space indentation, ascending keys, no final line end, no "dns" section.
  EXPECT_EQ(r->rfind("{\n  \"inbounds\": [\n    {\n      \"listen\"", 0), 0u) << *r;
  EXPECT_NE(r->back(), '\n');
  EXPECT_FALSE(parse(*r).contains("dns"));
}

}  // namespace
