/*
 * Table-driven checks of the server catalogue, which turns a profile's sing-box configuration and
 * Xray outbound list into ServerNode lists, protocol labels, a tag fingerprint and JSON. Each case
 * holds JSON text that parse() decodes, and its expected nodes are written with node().
 * extractServerNodes, singboxLabel and xrayNodes are tested on their own first. serverList and
 * serverTags are then tested on an AppConfigResp built by profileWith, together with a core name.
 * The final test confirms that those readers leave the profile as it was.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/server_catalogue.h"
#include "util/json.h"

namespace quillnet {
// Readable failures for node lists.
void PrintTo(const ServerNode& n, std::ostream* os) {
  *os << encodeJson(toJson(n));
}
}  // namespace quillnet

using namespace quillnet;

namespace {

// A text that fails to parse fails the current test and shows the text. A null Json is still
// returned, so the case runs on and reports its own mismatch instead of stopping.
Json parse(std::string_view text) {
  auto r = parseJson(text);
  EXPECT_TRUE(r.has_value()) << text;
  return r ? *r : Json();
}

// Arguments follow ServerNode's field order. The defaults stand for an entry with no address, port
// 0 and no automatic flag.
ServerNode node(std::string tag, std::string type, std::string label, std::string host = "",
                int64_t port = 0, bool isAuto = false) {
  return ServerNode{std::move(tag), std::move(type), std::move(label), std::move(host),
                    port,           isAuto};
}

// A sing-box profile configuration in the service's usual shape.
constexpr const char* kSelectorConfig = R"({
  "log": {"level": "warn"},
  "outbounds": [
    {"type": "selector", "tag": "Quillnet",
     "outbounds": ["auto", "🇩🇪 Германия", 17, "gone", "🇳🇱 Нидерланды"]},
    {"type": "urltest", "tag": "auto", "outbounds": ["🇩🇪 Германия", "🇳🇱 Нидерланды"]},
    {"type": "vless", "tag": "🇩🇪 Германия", "server": "de.example.net", "server_port": 443,
     "tls": {"enabled": true, "reality": {"enabled": true}}},
    {"type": "shadowsocks", "tag": "🇳🇱 Нидерланды", "server": "127.0.0.1", "server_port": 1080,
     "detour": "nl-stls"},
    {"type": "shadowtls", "tag": "nl-stls", "server": "nl.example.net", "server_port": 8443},
    {"type": "direct", "tag": "direct"}
  ]})";

TEST(ExtractServerNodes, Configurations) {
  struct Case {
    const char* name;
    const char* config;
    std::vector<ServerNode> expected;
  };
  const Case cases[] = {
      {"selector members in order; non-text and unknown members skipped",
       kSelectorConfig,
       {node("auto", "urltest", "Лучший сервер", "", 0, true),
        node("🇩🇪 Германия", "vless", "VLESS Reality", "de.example.net", 443),
        node("🇳🇱 Нидерланды", "shadowsocks", "ShadowTLS", "nl.example.net", 8443)}},
      {"no selector: every server outbound in configuration order",
       R"({"outbounds": [
          {"type": "selector", "tag": "proxy", "outbounds": ["a"]},
          {"type": "trojan", "tag": "a", "server": "a.example", "server_port": 443},
          {"type": "urltest", "tag": "auto"}, {"type": "direct", "tag": "direct"},
          {"type": "block", "tag": "block"}, {"type": "dns", "tag": "dns-out"},
          "not an object",
          {"type": "hysteria2", "tag": "", "server": "untagged.example"},
          {"tag": "typeless", "server": "t.example", "server_port": "8443"},
          {"type": "tuic", "tag": "b", "server": "b.example", "server_port": 443.9}]})",
       {node("a", "trojan", "Trojan", "a.example", 443),
        node("typeless", "", "", "t.example", 8443), node("b", "tuic", "TUIC", "b.example", 443)}},
      {"an empty selector falls back to the walk",
       R"({"outbounds": [{"type": "selector", "tag": "Quillnet", "outbounds": []},
          {"type": "wireguard", "tag": "wg", "server": "wg.example", "server_port": [51820]}]})",
       {node("wg", "wireguard", "WireGuard", "wg.example", 0)}},
      {"a selector list of no texts falls back to the walk",
       R"({"outbounds": [{"type": "selector", "tag": "Quillnet", "outbounds": [1, null]},
          {"type": "anytls", "tag": "x", "server": "x.example", "server_port": 443}]})",
       {node("x", "anytls", "AnyTLS", "x.example", 443)}},
      {"\"Quillnet\" that is no selector is not followed",
       R"({"outbounds": [{"type": "urltest", "tag": "Quillnet", "outbounds": ["x"]},
          {"type": "vless", "tag": "y"}, {"type": "vless", "tag": "x"}]})",
       {node("y", "vless", "VLESS"), node("x", "vless", "VLESS")}},
      {"selector outbounds of the wrong type fall back to the walk",
       R"({"outbounds": [{"type": "selector", "tag": "Quillnet", "outbounds": "x"},
          {"type": "vless", "tag": "x"}]})",
       {node("x", "vless", "VLESS")}},
      {"of two outbounds with one tag the later wins",
       R"({"outbounds": [{"type": "selector", "tag": "Quillnet", "outbounds": ["s"]},
          {"type": "vless", "tag": "s", "server": "old.example"},
          {"type": "trojan", "tag": "s", "server": "new.example", "server_port": 1}]})",
       {node("s", "trojan", "Trojan", "new.example", 1)}},
      {"a detour that is missing leaves the outbound's own address",
       R"({"outbounds": [{"type": "shadowsocks", "tag": "ss", "server": "ss.example",
          "server_port": 8388, "detour": "missing"}]})",
       {node("ss", "shadowsocks", "Shadowsocks", "ss.example", 8388)}},
      {"a selector listing a selector lists it as it is",
       R"({"outbounds": [{"type": "selector", "tag": "Quillnet", "outbounds": ["Quillnet"]}]})",
       {node("Quillnet", "selector", "selector")}},
      {"outbounds that are not a list", R"({"outbounds": {"type": "vless", "tag": "x"}})", {}},
      {"no outbounds", R"({})", {}},
  };
  // In the walk case the selector is tagged proxy, so it is not followed. Group and special types,
  // the non-object and the empty-tagged entry drop out. The text port 8443 is read as a number,
  // and 443.9 truncates to 443.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = extractServerNodes(parse(c.config));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.expected);
  }
}

// Only a non-object configuration gives no list at all; the {} case above gives an empty list
// instead.
TEST(ExtractServerNodes, AbsentConfigurationGivesNoList) {
  for (const Json& config : {Json(), Json::array(), Json("text"), Json(3)}) {
    EXPECT_FALSE(extractServerNodes(config).has_value()) << config.dump();
  }
}

TEST(SingboxLabel, Rows) {
  struct Case {
    const char* outbound;
    const char* label;
  };
  // For vless the transport is checked first: ws and grpc name the transport even with Reality on.
  // Any other transport falls through to the Reality check, which needs tls.reality.enabled to be
  // the boolean true. Shadowsocks reads ShadowTLS only when its detour is found and is a shadowtls
  // outbound. An unlisted type such as hysteria comes back as written. A non-text type, a missing
  // type or a non-object gives the empty label.
  const Case cases[] = {
      {R"({"type": "tuic"})", "TUIC"},
      {R"({"type": "vless", "transport": {"type": "ws"},
           "tls": {"reality": {"enabled": true}}})",
       "VLESS WebSocket"},
      {R"({"type": "vless", "transport": {"type": "grpc"}})", "VLESS gRPC"},
      {R"({"type": "vless", "transport": {"type": "http"},
           "tls": {"reality": {"enabled": true}}})",
       "VLESS Reality"},
      {R"({"type": "vless", "tls": {"reality": {"enabled": true}}})", "VLESS Reality"},
      {R"({"type": "vless", "tls": {"reality": {"enabled": "true"}}})", "VLESS"},
      {R"({"type": "vless", "tls": {"reality": {"enabled": false}}})", "VLESS"},
      {R"({"type": "vless", "tls": {"reality": true}})", "VLESS"},
      {R"({"type": "vless", "transport": "ws"})", "VLESS"},
      {R"({"type": "anytls"})", "AnyTLS"},
      {R"({"type": "trojan"})", "Trojan"},
      {R"({"type": "urltest"})", "Лучший сервер"},
      {R"({"type": "hysteria2"})", "Hysteria2"},
      {R"({"type": "wireguard"})", "WireGuard"},
      {R"({"type": "shadowsocks", "detour": "stls"})", "ShadowTLS"},
      {R"({"type": "shadowsocks", "detour": "plain"})", "Shadowsocks"},
      {R"({"type": "shadowsocks", "detour": "nowhere"})", "Shadowsocks"},
      {R"({"type": "shadowsocks"})", "Shadowsocks"},
      {R"({"type": "VLESS"})", "VLESS"},
      {R"({"type": "hysteria"})", "hysteria"},
      {R"({"type": 5})", ""},
      {R"({})", ""},
      {R"("vless")", ""},
  };
  // The lookup knows stls as shadowtls and plain as direct. The shadowsocks rows therefore cover a
  // shadowtls detour, a detour of another kind, and a detour that is absent.
  const Json config = parse(R"({"outbounds": [{"type": "shadowtls", "tag": "stls"},
                                              {"type": "direct", "tag": "plain"}]})");
  const OutboundLookup lookup = outboundsByTag(config);
  for (const auto& c : cases) {
    EXPECT_EQ(singboxLabel(parse(c.outbound), lookup), c.label) << c.outbound;
  }
}

TEST(XrayNodes, Outbounds) {
  const Json outbounds = parse(R"([
    {"tag": "de", "label": "Германия", "protocol": "vless",
     "settings": {"vnext": [{"address": "de.example", "port": 443}]}},
    {"tag": "both", "settings": {"vnext": [{"address": "v.example", "port": 1}],
                                 "servers": [{"address": "s.example", "port": "8443"}]}},
    {"tag": "empty servers keep vnext", "settings": {"vnext": [{"address": "v.example", "port": 2}],
                                                     "servers": []}},
    {"tag": "servers entry not an object", "settings": {"servers": ["s.example"]}},
    {"tag": "settings not an object", "settings": [{"vnext": []}]},
    {"tag": "fraction port", "label": 7,
     "settings": {"servers": [{"address": 5, "port": 443.7}, {"address": "second.example"}]}},
    {"label": "no tag", "settings": {"vnext": [{"address": "x.example", "port": 1}]}},
    {"tag": "", "label": "empty tag"},
    {"tag": 12},
    "not an object"
  ])");
  // A servers entry that is an object takes precedence over vnext, so both reads s.example with
  // the text port 8443. An empty servers list leaves vnext in use. Only the first servers entry is
  // read: second.example is ignored, the numeric address gives no host, and 443.7 truncates to
  // 443. A non-text label reads as empty. Entries that lack a non-empty text tag, or are not
  // objects, are dropped.
  const std::vector<ServerNode> expected = {
      node("de", "xray", "Германия", "de.example", 443),
      node("both", "xray", "", "s.example", 8443),
      node("empty servers keep vnext", "xray", "", "v.example", 2),
      node("servers entry not an object", "xray", ""),
      node("settings not an object", "xray", ""),
      node("fraction port", "xray", "", "", 443),
  };
  EXPECT_EQ(xrayNodes(outbounds.get<std::vector<Json>>()), expected);
  EXPECT_TRUE(xrayNodes({}).empty());
}

// A null pointer leaves that field default-constructed; this is how the cases express a profile
// missing either part.
AppConfigResp profileWith(const char* singbox, const char* xray) {
  AppConfigResp p;
  if (singbox) p.SingboxConfig = parse(singbox);
  if (xray) p.XrayOutbounds = parse(xray).get<std::vector<Json>>();
  return p;
}

constexpr const char* kTwoServers = R"({"outbounds": [
    {"type": "vless", "tag": "a", "server": "a.example", "server_port": 443},
    {"type": "direct", "tag": "direct"},
    {"type": "trojan", "tag": "b", "server": "b.example", "server_port": 443}]})";

TEST(ServerTags, Fingerprint) {
  struct Case {
    const char* name;
    const char* singbox;
    const char* xray;
    const char* expected;
  };
  // Sing-box node tags come first, each followed by |. Then every Xray entry whose tag is text is
  // added as x:tag|, so the empty tag still adds x:|. The numeric tag, the untagged entry and the
  // non-object add nothing. Order is kept, so swapping outbounds changes the string. No profile,
  // or a null pointer, gives the empty string.
  const Case cases[] = {
      {"sing-box tags then text Xray tags, even empty ones", kTwoServers,
       R"([{"tag": "c"}, {"tag": ""}, {"tag": 3}, {"label": "untagged"}, "x"])", "a|b|x:c|x:|"},
      {"order counts", R"({"outbounds": [{"type": "trojan", "tag": "b"},
           {"type": "vless", "tag": "a"}]})",
       nullptr, "b|a|"},
      {"no sing-box configuration", nullptr, R"([{"tag": "c"}])", "x:c|"},
      {"nothing at all", nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppConfigResp p = profileWith(c.singbox, c.xray);
    EXPECT_EQ(serverTags(&p), c.expected);
  }
  EXPECT_EQ(serverTags(nullptr), "");
}

TEST(ServerList, ActiveCore) {
  const char* xray = R"([{"tag": "c", "label": "Xray C",
      "settings": {"vnext": [{"address": "c.example", "port": 443}]}}])";
  const std::vector<ServerNode> singboxNodes = {node("a", "vless", "VLESS", "a.example", 443),
                                                node("b", "trojan", "Trojan", "b.example", 443)};
  const std::vector<ServerNode> xrayList = {node("c", "xray", "Xray C", "c.example", 443)};
  struct Case {
    const char* name;
    const char* singbox;
    const char* xray;
    const char* core;
    std::optional<std::vector<ServerNode>> expected;
  };
  // The Xray list is used only when the core name is exactly xray and Xray outbounds exist; it
  // needs no sing-box configuration. Otherwise the sing-box nodes are listed, and without a
  // sing-box configuration the result is nullopt.
  const Case cases[] = {
      {"xray with Xray outbounds", kTwoServers, xray, "xray", xrayList},
      {"xray without Xray outbounds falls back to sing-box", kTwoServers, nullptr, "xray",
       singboxNodes},
      {"the core name is matched exactly", kTwoServers, xray, "Xray", singboxNodes},
      {"sing-box chosen", kTwoServers, xray, "singbox", singboxNodes},
      {"no core saved", kTwoServers, xray, "", singboxNodes},
      {"no sing-box configuration: no list", nullptr, nullptr, "", std::nullopt},
      {"xray without a sing-box configuration", nullptr, xray, "xray", xrayList},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppConfigResp p = profileWith(c.singbox, c.xray);
    EXPECT_EQ(serverList(&p, c.core), c.expected);
  }
  EXPECT_EQ(serverList(nullptr, "xray"), std::nullopt);
}

TEST(ToInt, Values) {
  struct Case {
    const char* json;
    int64_t expected;
  };
  // Numbers truncate toward zero and clamp to the int64 range, so 1e300 and the largest uint64
  // both give INT64_MAX. A text must be decimal digits with at most one leading sign and nothing
  // else. Spaces, a fraction, a hex prefix, a bare sign or a value too large for int64 give 0.
  // Booleans, null, arrays and objects also give 0.
  const Case cases[] = {
      {"443", 443},
      {"-12", -12},
      {"443.9", 443},
      {"-443.9", -443},
      {"0.5", 0},
      {"1e300", INT64_MAX},
      {"-1e300", INT64_MIN},
      {"18446744073709551615", INT64_MAX},
      {R"("8443")", 8443},
      {R"("+8443")", 8443},
      {R"("-8443")", -8443},
      {R"("")", 0},
      {R"("+")", 0},
      {R"("-")", 0},
      {R"("+-1")", 0},
      {R"(" 443")", 0},
      {R"("443 ")", 0},
      {R"("44a")", 0},
      {R"("443.0")", 0},
      {R"("0x1F")", 0},
      {R"("99999999999999999999")", 0},
      {"true", 0},
      {"null", 0},
      {"[443]", 0},
      {R"({"port": 443})", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toInt(parse(c.json)), c.expected) << c.json;
  }
}

TEST(ServerNodeJson, DeclaredOrderAndOmittedKeys) {
  struct Case {
    ServerNode node;
    const char* json;
  };
  // Keys follow declaration order. Tag and type are always written, and label and host only when
  // non-empty. Port is written only when non-zero, so -1 is kept, and is_auto only when true.
  const Case cases[] = {
      {node("de", "vless", "VLESS Reality", "de.example", 443),
       R"({"tag":"de","type":"vless","label":"VLESS Reality","host":"de.example","port":443})"},
      {node("auto", "urltest", "Лучший сервер", "", 0, true),
       R"({"tag":"auto","type":"urltest","label":"Лучший сервер","is_auto":true})"},
      {node("", "", ""), R"({"tag":"","type":""})"},
      {node("n", "xray", "", "", -1), R"({"tag":"n","type":"xray","port":-1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeJson(toJson(c.node)), c.json);
}

TEST(NodeInfoJson, FilledFromServerNode) {
  // NodeInfo puts host and port before label and writes the automatic flag as auto, not is_auto.
  // With an empty label and no address, only tag and type remain.
  NodeInfo full = toNodeInfo(node("auto", "urltest", "Лучший сервер", "h.example", 8443, true));
  EXPECT_EQ(encodeJson(toJson(full)),
            R"({"tag":"auto","type":"urltest","host":"h.example","port":8443,)"
            R"("label":"Лучший сервер","auto":true})");
  EXPECT_EQ(encodeJson(toJson(toNodeInfo(node("x", "vless", "")))),
            R"({"tag":"x","type":"vless"})");
}

// An absent list encodes as null, and a present empty one, made with std::in_place, encodes as [].
// The two cases therefore stay distinct in JSON.
TEST(ServerListJson, NullWithoutListEmptyListAsList) {
  EXPECT_EQ(encodeJson(toJson(std::optional<std::vector<ServerNode>>())), "null");
  EXPECT_EQ(encodeJson(toJson(std::optional<std::vector<ServerNode>>(std::in_place))), "[]");
  EXPECT_EQ(encodeJson(toJson(std::optional<std::vector<ServerNode>>({node("a", "vless", "")}))),
            R"([{"tag":"a","type":"vless"}])");
}

// The profile is only read.
TEST(ServerCatalogue, ProfileUnchanged) {
  // Copies taken before the calls are compared afterwards. The Xray entry's empty settings drive
  // the path that finds no address, and both core branches and the fingerprint run.
  AppConfigResp p = profileWith(kSelectorConfig, R"([{"tag": "c", "settings": {}}])");
  const Json singboxBefore = p.SingboxConfig;
  const std::vector<Json> xrayBefore = p.XrayOutbounds;
  (void)serverList(&p, "xray");
  (void)serverList(&p, "singbox");
  (void)serverTags(&p);
  EXPECT_EQ(p.SingboxConfig, singboxBefore);
  EXPECT_EQ(p.XrayOutbounds, xrayBefore);
}

}  // namespace
