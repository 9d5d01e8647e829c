/*
 * Checks the rules that clean user settings and apply them to a savedState record. These cover
 * list normalisation, the language and channel fallbacks, switch application, named scenarios and
 * cycling to the next exit server. Each setter is expected to change only the fields its input
 * names and leave the rest of the record equal to what it was.
 */
#include "core/settings_rules.h"

#include "core/settings_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillnet {
namespace {

using List = std::vector<std::string>;

TEST(SettingsRules, SplitListsAreCleanedDedupedAndCapped) {
  struct Case {
    const char* name;
    List in;
    bool domains;
    List want;
  };
  // Domains are trimmed, lowercased (Cyrillic included) and lose exactly one leading dot. Program
  // names are compared without case but keep the first spelling seen. Blank entries vanish.
  const Case cases[] = {
      {"domains: blanks, case, one leading dot, empty entry",
       {" Example.COM ", ".example.com", "example.com", "", "  "},
       true,
       {"example.com"}},
      {"domains: only one dot goes", {"..a.ru"}, true, {".a.ru"}},
      {"programs keep their own case; the first spelling wins",
       {"Telegram.exe", "telegram.EXE", " chrome.exe"},
       false,
       {"Telegram.exe", "chrome.exe"}},
      {"Cyrillic letters compare without case", {"Яндекс.рф", "ЯНДЕКС.РФ"}, true, {"яндекс.рф"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeSplitList(c.in, c.domains), c.want) << c.name;
  }

  List many;
  for (int i = 0; i < 150; ++i) many.push_back("app" + std::to_string(i) + ".exe");
  List got = normalizeSplitList(many, false);
  // Of 150 distinct names, the first 100 in input order survive, so the last one kept is
  // app99.exe.
  ASSERT_EQ(got.size(), 100u);
  EXPECT_EQ(got.back(), "app99.exe");
  // Duplicates do not use up places.
  List dup(120, "same.exe");
  dup.push_back("other.exe");
  EXPECT_EQ(normalizeSplitList(dup, false), (List{"same.exe", "other.exe"}));
}

TEST(SettingsRules, TrustedListHasNoCap) {
  List in{" Home ", "home", "", "Office"};
  for (int i = 0; i < 120; ++i) in.push_back("net" + std::to_string(i));
  // Deduplication keeps the first spelling (Home, not home) and drops the empty entry, but all 122
  // distinct names stay.
  List got = normalizeTrustedList(in);
  ASSERT_EQ(got.size(), 122u);
  EXPECT_EQ(got[0], "Home");
  EXPECT_EQ(got[1], "Office");
}

TEST(SettingsRules, LanguageAndChannel) {
  EXPECT_EQ(normalizeLanguage("pt"), "pt");
  EXPECT_EQ(normalizeLanguage("uz"), "uz");
  // Only an exact lowercase code from the accepted set is kept. Any other value, including PT and
  // the empty text, gives ru.
  EXPECT_EQ(normalizeLanguage("PT"), "ru");
  EXPECT_EQ(normalizeLanguage("xx"), "ru");
  EXPECT_EQ(normalizeLanguage(""), "ru");
  EXPECT_EQ(normalizeChannel("beta"), "beta");
  EXPECT_EQ(normalizeChannel("Beta"), "stable");
  EXPECT_EQ(normalizeChannel(""), "stable");
}

TEST(SettingsRules, StealthComesLastAndImpliesItsCompanions) {
  savedState s;
  s.NoAutoHeal = true;
  // Stealth named first: its companions still end on, whatever came after it.
  applySwitches(s, {{"stealth_mode", true},
                    {"fake_dns", false},
                    {"auto_heal", false},
                    {"traffic_padding", false},
                    {"lan_bypass", false}});
  // Stealth is applied after the other entries even though it is listed first, so the false values
  // given for fake_dns, auto_heal and traffic_padding do not stick. NoLanBypass is set because
  // lan_bypass false maps onto that negated field.
  EXPECT_TRUE(s.StealthMode);
  EXPECT_TRUE(s.FakeDNS);
  EXPECT_FALSE(s.NoAutoHeal);
  EXPECT_TRUE(s.TrafficPadding);
  EXPECT_TRUE(s.NoLanBypass);

  // Turning stealth off leaves its companions as they were.
  applySwitches(s, {{"stealth_mode", false}});
  EXPECT_FALSE(s.StealthMode);
  EXPECT_TRUE(s.FakeDNS);
  EXPECT_TRUE(s.TrafficPadding);

  // Absent switches change nothing; present ones map onto the negated fields.
  savedState before = s;
  applySwitches(s, {});
  EXPECT_EQ(s, before);
  // Names of no switch (a text setting, an unknown key) change nothing either.
  applySwitches(s, {{"lang", true}, {"no_such_switch", true}, {"no_auto_heal", true}});
  EXPECT_EQ(s, before);
  // Keys are the page's switch names, not field names. no_auto_heal was ignored above, while
  // auto_heal false here sets the negated NoAutoHeal.
  applySwitches(s, {{"smart_multi_region", false}, {"auto_heal", false}, {"kill_switch", true}});
  EXPECT_TRUE(s.NoSmartMultiRegion);
  EXPECT_TRUE(s.NoAutoHeal);
  EXPECT_TRUE(s.KillSwitch);
}

TEST(SettingsRules, Scenarios) {
  savedState base;
  base.NoRuBypass = true;
  base.SplitMode = "include";
  base.NoAutoHeal = true;
  base.StealthMode = true;
  base.SelectedServer = "nl-1";
  base.Core = "xray";

  savedState s = base;
  // The scenario name is trimmed and matched without case, and the returned note names the
  // scenario. SelectedServer stays as it was because this scenario does not name it.
  auto note = applyScenario(s, "  DPI ");
  ASSERT_TRUE(note);
  EXPECT_EQ(*note,
            "🥷 Сценарий «Жёсткий DPI»: максимальная "
            "маскировка");
  EXPECT_TRUE(s.StealthMode && s.TrafficPadding && s.FakeDNS);
  EXPECT_FALSE(s.NoAutoHeal);
  EXPECT_EQ(s.SelectedServer, "nl-1");

  s = base;
  ASSERT_TRUE(applyScenario(s, "ai"));
  EXPECT_EQ(s.SplitMode, "include");
  EXPECT_EQ(s.SplitPresets, (List{"ai"}));
  EXPECT_EQ(s.Core, "singbox");
  EXPECT_FALSE(s.NoRuBypass);
  EXPECT_TRUE(s.NoAutoHeal);  // not named by the scenario

  s = base;
  ASSERT_TRUE(applyScenario(s, "stream"));
  // stream clears the chosen server and switches to exclude with fake DNS, and it turns stealth
  // off.
  EXPECT_EQ(s.SelectedServer, "");
  EXPECT_EQ(s.SplitMode, "exclude");
  EXPECT_TRUE(s.FakeDNS);
  EXPECT_FALSE(s.StealthMode);

  s = base;
  ASSERT_TRUE(applyScenario(s, "balance"));
  EXPECT_FALSE(s.NoRuBypass || s.NoAutoHeal || s.StealthMode);
  EXPECT_EQ(s.SplitMode, "exclude");

  s = base;
  // An unknown scenario returns no note and leaves the record equal to base.
  EXPECT_FALSE(applyScenario(s, "turbo"));
  EXPECT_EQ(s, base);
}

TEST(SettingsRules, NextExitServerWrapsAndSkipsAutomaticEntries) {
  std::vector<ServerNode> list{{"auto", "urltest", "", "", 0, true},
                               {"a", "vless", "", "h", 1, false},
                               {"", "vless", "", "h", 1, false},
                               {"b", "vless", "", "h", 1, false}};
  struct Case {
    const char* selected;
    const char* want;
  };
  // Automatic entries and the untagged one are never picked. An empty, unknown or automatic
  // selection starts at a, and b wraps around to a.
  for (auto c :
       {Case{"", "a"}, Case{"a", "b"}, Case{"b", "a"}, Case{"gone", "a"}, Case{"auto", "a"}}) {
    auto next = nextExitServer(list, c.selected);
    ASSERT_TRUE(next) << c.selected;
    EXPECT_EQ(next->Tag, c.want) << c.selected;
  }
  std::vector<ServerNode> one{{"a", "vless", "", "h", 1, false}};
  EXPECT_EQ(nextExitServer(one, "a")->Tag, "a");
  // A list holding only automatic entries, or no entries, yields nothing, while a single server
  // returns itself.
  EXPECT_FALSE(nextExitServer({list[0]}, ""));
  EXPECT_FALSE(nextExitServer({}, ""));
}

}  // namespace
}  // namespace quillnet
