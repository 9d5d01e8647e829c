#pragma once
// Fixed data of the sing-box builder: the domain lists it routes or resolves specially, the
// country words that pick a server for AI services, and the outbound types that are never
// servers (shared with the server catalogue).

#include <algorithm>
#include <array>
#include <string_view>

namespace quillnet {

// Russian sites that go direct when the Russian bypass is on. ".рф" here, not its ASCII form.
inline constexpr std::array<std::string_view, 11> ruBypassDomains = {
    ".ru",          ".рф",         ".su",    "gosuslugi.ru", "sberbank.ru",    "tbank.ru",
    "nalog.gov.ru", "alfabank.ru", "vtb.ru", "ozon.ru",      "wildberries.ru",
};

// Country suffixes resolved by the direct resolver; DNS sees the ASCII form of ".рф".
inline constexpr std::array<std::string_view, 3> ruDNSSuffixes = {".ru", ".su", ".xn--p1ai"};

// AI services, which refuse Russian addresses: routed through a server elsewhere.
inline constexpr std::array<std::string_view, 10> aiDomains = {
    "openai.com", "chatgpt.com", "oaistatic.com", "oaiusercontent.com", "anthropic.com",
    "claude.ai",  "cursor.com",  "cursor.sh",     "perplexity.ai",      "gemini.google.com",
};

inline constexpr std::array<std::string_view, 12> gamblingDomains = {
    "1xbet.com",     "fonbet.ru", "melbet.com", "parimatch.com", "mostbet.com",  "vulkanvegas.com",
    "pin-up.casino", "stake.com", "1win.com",   "vavada.com",    "azino777.com", "joycasino.com",
};

// Search and video sites answered by the family resolver, which enforces safe search.
inline constexpr std::array<std::string_view, 7> safeSearchDomains = {
    "youtube.com",    "m.youtube.com", "youtu.be",       "google.com",
    "www.google.com", "bing.com",      "duckduckgo.com",
};

// Countries whose servers AI services accept, most preferred first: the Russian and the
// English lower-case name of each.
inline constexpr std::array<std::string_view, 12> cleanAiCountryKeywords = {
    "нидерланды", "netherlands", "испания", "spain", "германия",  "germany",
    "швеция",     "sweden",      "сша",     "usa",   "финляндия", "finland",
};

// Outbound types that route or group traffic but are not servers a user can pick.
inline constexpr std::array<std::string_view, 5> nonServerTypes = {"selector", "urltest", "direct",
                                                                   "block", "dns"};

inline bool isNonServerType(std::string_view type) {
  return std::find(nonServerTypes.begin(), nonServerTypes.end(), type) != nonServerTypes.end();
}

}  // namespace quillnet
