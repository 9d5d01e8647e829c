/*
 * Tests the built-in routing presets and their JSON form. Presets() hands out a copy of a
 * seven-entry table; each entry has an ID, titles in 14 languages and a domain list.
 * ExpandPresetDomains merges the domains of the chosen preset IDs with the user's own entries. It
 * lowers case, trims whitespace, drops one leading dot and removes repeats, keeping each first
 * place. toJson and encodeJson write presets, and decodePresetList and decodePresetsDocument read
 * them back, skipping what they cannot use.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/lower_case.h"
#include "core/presets.h"
#include "util/json.h"

using namespace quillnet;

namespace {
using Domains = std::vector<std::string>;

// A linear search by exact ID; an unknown ID gives an empty list.
Domains domainsOf(std::string_view id) {
  for (const auto& p : Presets()) {
    if (p.ID == id) return p.Domains;
  }
  return {};
}

// `a` is taken by value, so the caller's list is left unchanged.
Domains concat(Domains a, const Domains& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
}  // namespace

TEST(Presets, BuiltinTable) {
  struct Row {
    const char* id;
    const char* ru;
    const char* en;
    size_t domains;
  };
  const Row rows[] = {
      {"ai", "🤖 AI-сервисы (ChatGPT, Claude, Cursor)",
       "🤖 AI Tools (ChatGPT, Claude, Cursor)", 11},
      {"video", "🎬 Видео и стриминг (YouTube, Netflix, Twitch)",
       "🎬 Streaming (YouTube, Netflix, Twitch)", 8},
      {"gaming", "🎮 Игры (Steam, Discord, Epic)", "🎮 Gaming (Steam, Discord, Epic)", 7},
      {"ru_banks", "🏦 РФ-банки и Госуслуги", "🏦 Local RU Banks & Services", 12},
      {"messengers", "💬 Мессенджеры и соцсети", "💬 Messengers & Social", 8},
      {"marketplaces", "🛒 Маркетплейсы (Ozon, WB, Маркет)",
       "🛒 Marketplaces (Ozon, WB, Yandex)", 6},
      {"ru_media", "🚕 Такси, доставка и кино РФ", "🚕 Taxi, Delivery & Local Media", 9},
  };
  // The 14 language codes; every preset must have a title for each of them and for no others.
  const std::vector<std::string> languages = {"ru", "en", "fa", "zh", "tr", "es", "de",
                                              "ar", "pt", "fr", "id", "hi", "vi", "uz"};
  const auto presets = Presets();
  ASSERT_EQ(presets.size(), std::size(rows));
  for (size_t i = 0; i < presets.size(); ++i) {
    const RoutingPreset& p = presets[i];
    const Row& row = rows[i];
    EXPECT_EQ(p.ID, row.id);
    EXPECT_EQ(p.Titles.at("ru"), row.ru);
    EXPECT_EQ(p.Titles.at("en"), row.en);
    EXPECT_EQ(p.Domains.size(), row.domains) << p.ID;

    // Every language, each title opening with the preset's emoji and a space.
    ASSERT_EQ(p.Titles.size(), languages.size()) << p.ID;
    // The prefix is the English title up to and including its first space, for example "🤖 " from
    // "🤖 AI Tools (ChatGPT, Claude, Cursor)".
    const std::string emoji = std::string(row.en).substr(0, std::string(row.en).find(' ') + 1);
    for (const auto& lang : languages) {
      ASSERT_TRUE(p.Titles.count(lang)) << p.ID << " lacks " << lang;
      const std::string& title = p.Titles.at(lang);
      // rfind with position 0 is a starts-with test.
      EXPECT_EQ(title.rfind(emoji, 0), 0u) << p.ID << "/" << lang << ": " << title;
      // A title must hold more than the emoji and its space.
      EXPECT_GT(title.size(), emoji.size()) << p.ID << "/" << lang;
    }

    // Domains are written the way the expansion leaves them: no case, no dots to strip,
    // no repeats within one preset.
    EXPECT_EQ(ExpandPresetDomains({p.ID}, {}), p.Domains) << p.ID;
  }
}

TEST(Presets, SharedEntries) {
  // The Russian country suffixes keep their dots.
  const Domains banks = domainsOf("ru_banks");
  EXPECT_EQ(Domains(banks.begin(), banks.begin() + 4), (Domains{".ru", ".рф", ".su", ".xn--p1ai"}));
  // The Ozon and Wildberries domains are the same strings in both presets.
  const Domains market = domainsOf("marketplaces");
  // The first two marketplace domains also appear in the banking preset, so expanding both presets
  // adds only four new marketplace domains.
  for (const auto& shared : {market[0], market[1]}) {
    EXPECT_NE(std::find(banks.begin(), banks.end(), shared), banks.end()) << shared;
  }
}

TEST(Presets, CopiesAreIndependent) {
  // The copy is changed in every field and shortened; the next call must still return the original
  // table.
  auto first = Presets();
  first[0].ID = "changed";
  first[0].Titles["en"] = "changed";
  first[0].Domains.push_back("changed.example");
  first.pop_back();
  const auto second = Presets();
  EXPECT_EQ(second.size(), 7u);
  EXPECT_EQ(second[0].ID, "ai");
  EXPECT_EQ(second[0].Titles.at("en"), "🤖 AI Tools (ChatGPT, Claude, Cursor)");
  EXPECT_EQ(second[0].Domains.size(), 11u);
  // The expansion reads the table itself, not the altered copy.
  EXPECT_EQ(ExpandPresetDomains({"ai"}, {}).size(), 11u);
}

TEST(ExpandPresetDomains, Cases) {
  const Domains banks = domainsOf("ru_banks");
  const Domains ai = domainsOf("ai");
  struct Case {
    const char* name;
    Domains ids;
    Domains own;
    Domains expected;
  };
  // For example, banks plus marketplaces gives the 12 banking domains, then the 4 of the 6
  // marketplace domains not already listed. "OpenAI.com" is dropped because its lowered form is
  // already in the ai preset. The dot check looks only at how an entry begins: ".ruby.example",
  // ".sushi.example", ".rus" and the xn-- entry keep their dot, while ".example.ru" loses it.
  const Case cases[] = {
      {"nothing", {}, {}, {}},
      {"shared domains stay at their first place",
       {"ru_banks", "marketplaces"},
       {},
       concat(banks, {"wb.ru", "market.yandex.ru", "avito.ru", "megamarket.ru"})},
      {"IDs are lower-cased and trimmed", {"  AI \t"}, {}, ai},
      {"unknown IDs add nothing", {"service_only", "", "a i"}, {}, {}},
      {"a repeated ID adds nothing new", {"ai", "AI"}, {}, ai},
      {"presets first, then own domains; duplicates keep the first place",
       {"ai"},
       {"new.example", "OpenAI.com"},
       concat(ai, {"new.example"})},
      {"an own domain already in a preset adds nothing", {"ai"}, {"claude.ai"}, ai},
      {"case and a leading dot fold together",
       {},
       {"Example.COM", ".example.com", "EXAMPLE.com"},
       {"example.com"}},
      {"a lone dot stays; blank entries go", {}, {".", "", "   ", "\t\n"}, {"."}},
      {"only one dot is removed", {}, {"..example.com"}, {".example.com"}},
      {"dot kept on the country suffixes",
       {},
       {".RU", ".Su", ".РФ", ".xn--p1ai"},
       {".ru", ".su", ".рф", ".xn--p1ai"}},
      {"prefix test: a label starting with ru or su keeps its dot",
       {},
       {".ruby.example", ".sushi.example", ".xn--80ak6aa92e.com", ".rus", ".example.ru"},
       {".ruby.example", ".sushi.example", ".xn--80ak6aa92e.com", ".rus", "example.ru"}},
      {"Cyrillic capitals are lowered", {}, {"  ПРИМЕР.РФ ", "пример.рф"}, {"пример.рф"}},
      {"Unicode spaces are trimmed", {}, {"\u00a0example.org\u3000"}, {"example.org"}},
      {"dot removal happens after trimming", {}, {"  .example.net"}, {"example.net"}},
  };
  // Trimming runs before dot removal, so "  .example.net" becomes "example.net".
  for (const auto& c : cases) {
    EXPECT_EQ(ExpandPresetDomains(c.ids, c.own), c.expected) << c.name;
  }
}

TEST(LowerCase, Unicode) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Capitals in several scripts are lowered, including the Kelvin and fullwidth forms. Characters
  // without a single lower form, such as ß and the flag, stay as they are, and invalid or
  // truncated bytes pass through untouched.
  const Case cases[] = {
      {"ABC xyz 123", "abc xyz 123"},
      {"РОССИЯ Ёж", "россия ёж"},
      {"ÀÉÎÕÜ Ÿ", "àéîõü ÿ"},
      {"ĞİŞ", "ğiş"},
      {"ΑΒΓ Ω", "αβγ ω"},
      {"ЂЉЊ Ѣ Ґ", "ђљњ ѣ ґ"},
      {"\u212a\u212b", "k\u00e5"},  // Kelvin and Angstrom signs
      {"ＡＢＣ", "ａｂｃ"},
      {"🇷🇺 ß ñ", "🇷🇺 ß ñ"},
      {"\xff\xfe"
       "A",
       "\xff\xfe"
       "a"},             // broken bytes pass through
      {"\xd0", "\xd0"},  // truncated sequence
  };
  for (const auto& c : cases) EXPECT_EQ(toLowerUnicode(c.in), c.out) << c.in;
}

TEST(PresetJson, EncodesInDeclaredOrder) {
  // The top-level keys keep the declared order id, titles, domains, while the titles come out
  // sorted by language, "en" before "ru".
  RoutingPreset p{"x", {{"ru", "🧪 Тест"}, {"en", "🧪 Test"}}, {"a.example", ".b"}};
  EXPECT_EQ(
      encodeJson(toJson(p)),
      R"({"id":"x","titles":{"en":"🧪 Test","ru":"🧪 Тест"},"domains":["a.example",".b"]})");
  // Empty titles and domains encode as null, not as {} or [].
  EXPECT_EQ(encodeJson(toJson(RoutingPreset{"y", {}, {}})),
            R"({"id":"y","titles":null,"domains":null})");
  EXPECT_EQ(encodeJson(toJson(std::vector<RoutingPreset>{})), "[]");
}

TEST(PresetJson, RoundTripOfTheBuiltinTable) {
  const auto presets = Presets();
  // Wraps the list under a "presets" key, the shape that decodePresetsDocument accepts.
  const std::string text = encodeJson(OrderedJson{{"presets", toJson(presets)}});
  EXPECT_EQ(decodePresetsDocument(text), presets);
}

TEST(PresetJson, DecoderSkipsWhatItCannotUse) {
  // Items that are not objects, or whose id is missing, empty or not a string, are dropped. In a
  // kept item, non-string titles and domains are dropped, titles or domains of the wrong type
  // become empty, and unknown keys are ignored.
  const auto list = parseJson(R"([
    {"id": "good", "titles": {"en": "🧪 Good", "ru": 5}, "domains": ["a.example", 7, null, "b"]},
    "not an object",
    {"titles": {"en": "no id"}},
    {"id": "", "domains": ["x"]},
    {"id": 12},
    {"id": "bare"},
    {"id": "odd", "titles": ["en"], "domains": "a.example", "extra": true}
  ])");
  ASSERT_TRUE(list.has_value());
  const auto presets = decodePresetList(*list);
  ASSERT_EQ(presets.size(), 3u);
  EXPECT_EQ(presets[0], (RoutingPreset{"good", {{"en", "🧪 Good"}}, {"a.example", "b"}}));
  EXPECT_EQ(presets[1], (RoutingPreset{"bare", {}, {}}));
  EXPECT_EQ(presets[2], (RoutingPreset{"odd", {}, {}}));
}

TEST(PresetJson, Documents) {
  struct Case {
    const char* name;
    std::string text;
    size_t count;
  };
  // Only an object with a "presets" list yields presets; anything else yields an empty result.
  const Case cases[] = {
      {"not JSON", "<html>", 0},
      {"not an object", "[{\"id\": \"a\"}]", 0},
      {"no presets key", "{\"items\": []}", 0},
      {"presets not a list", "{\"presets\": {\"id\": \"a\"}}", 0},
      {"empty list", "{\"presets\": []}", 0},
      {"other keys ignored", "{\"ok\": true, \"presets\": [{\"id\": \"a\"}, {\"id\": \"b\"}]}", 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodePresetsDocument(c.text).size(), c.count) << c.name;
  }
}
