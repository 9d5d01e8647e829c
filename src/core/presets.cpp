/*
 * Keeps a built-in table of routing presets, each with an id, titles per language and a list of
 * domains. The table is built once in static storage, along with an index that maps each id to a
 * pointer into it. ExpandPresetDomains merges the domains of the chosen built-in presets with the
 * user's own domains into one list that is lower-cased, trimmed and free of duplicates, with the
 * preset domains first. The rest of the file encodes presets as JSON and decodes a {"presets":
 * [...]} document, dropping malformed entries and values.
 */
#include "core/presets.h"

#include <array>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "core/lower_case.h"
#include "util/strings.h"

namespace quillnet {
namespace {

using Titles = std::map<std::string, std::string>;

// Titles per language, in the order the page lists its languages: ru, en, fa, zh, tr, es,
// de, ar, pt, fr, id, hi, vi, uz.
Titles titles(std::initializer_list<std::string_view> texts) {
  // Texts are paired with languages by position. More than 14 texts would make at() throw; fewer
  // fill only the first languages.
  static constexpr std::array<std::string_view, 14> kLanguages = {
      "ru", "en", "fa", "zh", "tr", "es", "de", "ar", "pt", "fr", "id", "hi", "vi", "uz"};
  Titles t;
  size_t i = 0;
  for (std::string_view text : texts) t.emplace(std::string(kLanguages.at(i++)), std::string(text));
  return t;
}

// The order of these push_backs is the order Presets() returns. Ids must be unique, because
// builtinLookup's emplace keeps only the first entry for a repeated id.
std::vector<RoutingPreset> makeBuiltinTable() {
  std::vector<RoutingPreset> table;
  table.push_back(
      {"ai",
       titles({"🤖 AI-сервисы (ChatGPT, Claude, Cursor)",
               "🤖 AI Tools (ChatGPT, Claude, Cursor)",
               "🤖 ابزارهای هوش مصنوعی (ChatGPT, Claude, Cursor)",
               "🤖 AI 工具 (ChatGPT, Claude, Cursor)",
               "🤖 Yapay Zekâ Araçları (ChatGPT, Claude, Cursor)",
               "🤖 Herramientas de IA (ChatGPT, Claude, Cursor)",
               "🤖 KI-Tools (ChatGPT, Claude, Cursor)",
               "🤖 أدوات الذكاء الاصطناعي",
               "🤖 Ferramentas de IA (ChatGPT, Claude, Cursor)",
               "🤖 Outils d'IA (ChatGPT, Claude, Cursor)",
               "🤖 Alat AI (ChatGPT, Claude, Cursor)",
               "🤖 एआई टूल्स (ChatGPT, Claude, Cursor)",
               "🤖 Công cụ AI (ChatGPT, Claude, Cursor)", "🤖 Sun'iy intellekt vositalari"}),
       {"openai.com", "chatgpt.com", "oaistatic.com", "oaiusercontent.com", "anthropic.com",
        "claude.ai", "cursor.sh", "cursor.com", "perplexity.ai", "gemini.google.com",
        "copilot.microsoft.com"}});
  table.push_back(
      {"video",
       titles({"🎬 Видео и стриминг (YouTube, Netflix, Twitch)",
               "🎬 Streaming (YouTube, Netflix, Twitch)", "🎬 استریم (YouTube, Netflix, Twitch)",
               "🎬 流媒体 (YouTube, Netflix, Twitch)",
               "🎬 Yayın Platformları (YouTube, Netflix, Twitch)",
               "🎬 Streaming (YouTube, Netflix, Twitch)", "🎬 Streaming (YouTube, Netflix, Twitch)",
               "🎬 البث", "🎬 Streaming (YouTube, Netflix, Twitch)",
               "🎬 Streaming (YouTube, Netflix, Twitch)", "🎬 Streaming (YouTube, Netflix, Twitch)",
               "🎬 स्ट्रीमिंग", "🎬 Phát trực tuyến (YouTube, Netflix, Twitch)", "🎬 Striming"}),
       {"youtube.com", "youtu.be", "googlevideo.com", "ytimg.com", "netflix.com", "nflxvideo.net",
        "twitch.tv", "spotify.com"}});
  table.push_back(
      {"gaming",
       titles({"🎮 Игры (Steam, Discord, Epic)", "🎮 Gaming (Steam, Discord, Epic)",
               "🎮 بازی (Steam, Discord, Epic)", "🎮 游戏 (Steam, Discord, Epic)",
               "🎮 Oyun (Steam, Discord, Epic)", "🎮 Juegos (Steam, Discord, Epic)",
               "🎮 Spiele (Steam, Discord, Epic)", "🎮 الألعاب", "🎮 Jogos (Steam, Discord, Epic)",
               "🎮 Jeux (Steam, Discord, Epic)", "🎮 Game (Steam, Discord, Epic)", "🎮 गेमिंग",
               "🎮 Trò chơi (Steam, Discord, Epic)", "🎮 O'yinlar (Steam, Discord, Epic)"}),
       {"discord.com", "discord.gg", "discordapp.com", "discordapp.net", "steampowered.com",
        "steamcommunity.com", "epicgames.com"}});
  // The suffix entries (".ru", ".рф", ".su", ".xn--p1ai") keep their leading dot when expanded,
  // because keepsLeadingDot matches their prefixes. ozon.ru and wildberries.ru appear here and in
  // "marketplaces"; expansion keeps one copy of each.
  table.push_back(
      {"ru_banks",
       titles({"🏦 РФ-банки и Госуслуги", "🏦 Local RU Banks & Services",
               "🏦 بانک‌ها و خدمات محلی روسیه", "🏦 俄罗斯本地银行与服务",
               "🏦 Yerel Rus Bankaları ve Hizmetleri", "🏦 Bancos y servicios locales de Rusia",
               "🏦 Russische Banken & Dienste", "🏦 البنوك والخدمات الروسية المحلية",
               "🏦 Bancos e serviços locais da Rússia", "🏦 Banques et services russes locaux",
               "🏦 Bank & Layanan Lokal Rusia", "🏦 स्थानीय रूसी बैंक और सेवाएँ",
               "🏦 Ngân hàng & dịch vụ Nga", "🏦 Rossiya banklari va xizmatlari"}),
       {".ru", ".рф", ".su", ".xn--p1ai", "gosuslugi.ru", "sberbank.ru", "tbank.ru", "vtb.ru",
        "alfabank.ru", "nalog.gov.ru", "ozon.ru", "wildberries.ru"}});
  table.push_back(
      {"messengers",
       titles({"💬 Мессенджеры и соцсети", "💬 Messengers & Social",
               "💬 پیام‌رسان‌ها و شبکه‌های اجتماعی",
               "💬 即时通讯与社交", "💬 Mesajlaşma ve Sosyal Medya", "💬 Mensajería y redes sociales",
               "💬 Messenger & soziale Netzwerke", "💬 المراسلة والتواصل الاجتماعي",
               "💬 Mensageiros e redes sociais", "💬 Messageries et réseaux sociaux",
               "💬 Pesan & Media Sosial", "💬 मैसेंजर और सोशल मीडिया", "💬 Nhắn tin & mạng xã hội",
               "💬 Messenjerlar va ijtimoiy tarmoqlar"}),
       {"t.me", "telegram.org", "tdesktop.com", "instagram.com", "cdninstagram.com", "x.com",
        "twitter.com", "whatsapp.net"}});
  table.push_back(
      {"marketplaces",
       titles({"🛒 Маркетплейсы (Ozon, WB, Маркет)",
               "🛒 Marketplaces (Ozon, WB, Yandex)",
               "🛒 فروشگاه‌های اینترنتی (Ozon, WB, Yandex)",
               "🛒 电商平台 (Ozon, WB, Yandex)", "🛒 Pazaryerleri (Ozon, WB, Yandex)",
               "🛒 Marketplaces (Ozon, WB, Yandex)", "🛒 Marktplätze (Ozon, WB, Yandex)",
               "🛒 المتاجر الإلكترونية", "🛒 Marketplaces (Ozon, WB, Yandex)",
               "🛒 Places de marché (Ozon, WB, Yandex)", "🛒 Marketplace (Ozon, WB, Yandex)",
               "🛒 मार्केटप्लेस",
               "🛒 Sàn thương mại điện tử (Ozon, WB, Yandex)",
               "🛒 Marketpleyslar (Ozon, WB, Yandex)"}),
       {"ozon.ru", "wildberries.ru", "wb.ru", "market.yandex.ru", "avito.ru", "megamarket.ru"}});
  table.push_back(
      {"ru_media",
       titles({"🚕 Такси, доставка и кино РФ", "🚕 Taxi, Delivery & Local Media",
               "🚕 تاکسی، تحویل غذا و رسانه‌های محلی",
               "🚕 打车、外卖与本地影音", "🚕 Taksi, Teslimat ve Yerel Medya",
               "🚕 Taxi, entregas y medios locales", "🚕 Taxi, Lieferdienste & lokale Medien",
               "🚕 سيارات الأجرة والتوصيل والإعلام المحلي", "🚕 Táxi, entregas e mídia local",
               "🚕 Taxi, livraison et médias locaux", "🚕 Taksi, Pengantaran & Media Lokal",
               "🚕 टैक्सी, डिलीवरी और स्थानीय मीडिया", "🚕 Taxi, giao hàng & truyền thông địa phương",
               "🚕 Taksi, yetkazib berish va mahalliy media"}),
       {"taxi.yandex.ru", "go.yandex", "eda.yandex.ru", "lavka.yandex.ru", "kinopoisk.ru", "vk.com",
        "vkvideo.ru", "ok.ru", "dzen.ru"}});
  return table;
}

// Built once, never changed afterwards: safe to read from any thread.
const std::vector<RoutingPreset>& builtinTable() {
  // A function-local static is initialised exactly once, even when several threads call this at
  // the same time.
  static const std::vector<RoutingPreset> kTable = makeBuiltinTable();
  return kTable;
}

const std::unordered_map<std::string, const std::vector<std::string>*>& builtinLookup() {
  // The map holds pointers into kTable's Domains vectors. They stay valid for the whole program,
  // because kTable is static and never modified after it is built.
  static const auto kLookup = [] {
    std::unordered_map<std::string, const std::vector<std::string>*> m;
    // The keys are the table's ids as written, already lower-case and without spaces, so they
    // match what normalizedId produces.
    for (const auto& p : builtinTable()) m.emplace(p.ID, &p.Domains);
    return m;
  }();
  return kLookup;
}

std::string normalizedId(std::string_view id) {
  // Lower-cases first and then trims, so " AI " looks up "ai".
  return std::string(trimSpace(toLowerUnicode(id)));
}

// The country suffixes keep their dot: ".ru" alone means "any name under .ru", while a
// plain "ru" would only match the top-level domain itself. Prefix tests on purpose.
bool keepsLeadingDot(std::string_view entry) {
  // A lone "." keeps its dot, so it is added as "." rather than being emptied and dropped.
  if (entry == ".") return true;
  // Because these are prefix tests, ".ruhr" also keeps its dot, while ".com" loses it and becomes
  // "com".
  for (std::string_view prefix : {".ru", ".рф", ".su", ".xn--"}) {
    if (entry.starts_with(prefix)) return true;
  }
  return false;
}

// Works as a set that remembers insertion order: seen_ rejects duplicates and result_ keeps the
// order in which each entry was first added.
class DomainCollector {
 public:
  void add(std::string_view raw) {
    // Lower-casing before trimming and stripping means entries that differ only in case or
    // surrounding space collapse together. For example, "  .Example.COM " becomes "example.com",
    // and ".RU" becomes ".ru".
    std::string lowered = toLowerUnicode(raw);
    std::string_view entry = trimSpace(lowered);
    // At most one leading dot is removed, so "..com" becomes ".com".
    if (entry.starts_with('.') && !keepsLeadingDot(entry)) entry.remove_prefix(1);
    // An entry that is blank or only whitespace is dropped.
    if (entry.empty()) return;
    auto [it, inserted] = seen_.emplace(entry);
    // Pushes the copy now held in seen_, not the view, because the view points into `lowered`,
    // which goes away when add returns.
    if (inserted) result_.push_back(*it);
  }
  // Moves the list out, leaving the collector emptied, so it is meant to be called once at the
  // end.
  std::vector<std::string> take() { return std::move(result_); }

 private:
  std::unordered_set<std::string> seen_;
  std::vector<std::string> result_;
};

}  // namespace

std::vector<RoutingPreset> Presets() {
  // Returns a copy, so callers may change the result without touching the shared table.
  return builtinTable();
}

// Only the built-in table is consulted; a decoded presets document never affects the expansion.
// With ids {"Marketplaces", "ru_banks"}, the six marketplace domains come first, then the ten
// ru_banks domains not already seen, giving 16 in total.
std::vector<std::string> ExpandPresetDomains(const std::vector<std::string>& presetIds,
                                             const std::vector<std::string>& userDomains) {
  const auto& lookup = builtinLookup();
  DomainCollector out;
  for (const auto& id : presetIds) {
    auto it = lookup.find(normalizedId(id));
    // An unknown id is skipped silently, and a repeated id adds nothing new.
    if (it == lookup.end()) continue;
    for (const auto& d : *it->second) out.add(d);
  }
  // User domains come after all preset domains and go through the same normalising and
  // de-duplication.
  for (const auto& d : userDomains) out.add(d);
  return out.take();
}

OrderedJson toJson(const RoutingPreset& preset) {
  OrderedJson o = OrderedJson::object();
  o["id"] = preset.ID;
  // An empty title map or domain list is written as null, not {} or []. Titles come out in
  // std::map key order (alphabetical by language code), not the page's language order.
  o["titles"] = preset.Titles.empty() ? OrderedJson(nullptr) : OrderedJson(preset.Titles);
  o["domains"] = preset.Domains.empty() ? OrderedJson(nullptr) : OrderedJson(preset.Domains);
  return o;
}

OrderedJson toJson(const std::vector<RoutingPreset>& presets) {
  OrderedJson list = OrderedJson::array();
  for (const auto& p : presets) list.push_back(toJson(p));
  return list;
}

std::vector<RoutingPreset> decodePresetList(const Json& list) {
  std::vector<RoutingPreset> out;
  // Anything other than an array gives an empty list, not an error.
  if (!list.is_array()) return out;
  for (const auto& entry : list) {
    RoutingPreset p;
    // An entry without a readable, non-empty id is skipped as a whole.
    if (!readString(entry, "id", p.ID) || p.ID.empty()) continue;
    if (auto t = entry.find("titles"); t != entry.end() && t->is_object()) {
      for (const auto& [lang, title] : t->items()) {
        // A title that is not a string is dropped on its own, while the rest of the entry is kept.
        if (title.is_string()) p.Titles.emplace(lang, title.get<std::string>());
      }
    }
    if (auto d = entry.find("domains"); d != entry.end() && d->is_array()) {
      for (const auto& domain : *d) {
        // Domains are stored as received; normalising happens only in DomainCollector, which this
        // path does not use.
        if (domain.is_string()) p.Domains.push_back(domain.get<std::string>());
      }
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<RoutingPreset> decodePresetsDocument(std::string_view text) {
  auto doc = parseJson(text);
  // Unparsable text, a top level that is not an object and a missing "presets" key all give an
  // empty vector, the same result as an empty list.
  if (!doc || !doc->is_object()) return {};
  auto it = doc->find("presets");
  if (it == doc->end()) return {};
  return decodePresetList(*it);
}

}  // namespace quillnet
