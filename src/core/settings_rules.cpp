/*
 * Cleans the lists, language and update channel that the page sends, applies named scenarios to
 * the saved settings, and picks the next exit server. uniqueEntries does the list work for both
 * split and trusted lists; the two differ only in domain handling and in the size cap. Every
 * function works only on the values passed in.
 */
#include "core/settings_rules.h"

#include <algorithm>
#include <set>

#include "core/lower_case.h"
#include "util/core_names.h"
#include "util/strings.h"

namespace quillnet {

namespace {

// Trimmed, non-empty entries whose lower-cased form is new, in order, up to `limit`.
std::vector<std::string> uniqueEntries(const std::vector<std::string>& entries, bool domains,
                                       size_t limit) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& entry : entries) {
    std::string value(trimSpace(entry));
    if (domains) {
      value = toLowerUnicode(value);
      if (!value.empty() && value.front() == '.') value.erase(0, 1);
    }
    if (value.empty()) continue;
    // Duplicates are found by their lower-cased form while the kept value keeps its case, so "App"
    // followed by "app" keeps only "App".
    if (!seen.insert(toLowerUnicode(value)).second) continue;
    // The cap is tested only when a new distinct entry arrives, so empties and duplicates never
    // end the loop; with limit 100, the 101st distinct entry ends it.
    if (out.size() >= limit) break;
    out.push_back(std::move(value));
  }
  return out;
}

}  // namespace

std::vector<std::string> normalizeSplitList(const std::vector<std::string>& entries, bool domains) {
  return uniqueEntries(entries, domains, kMaxSplitEntries);
}

std::vector<std::string> normalizeTrustedList(const std::vector<std::string>& entries) {
  // With the input size as the cap, the output can never reach it, so the break never fires.
  return uniqueEntries(entries, false, entries.size());
}

std::string normalizeLanguage(std::string_view code) {
  for (std::string_view lang : kInterfaceLanguages) {
    if (code == lang) return std::string(lang);
  }
  return "ru";
}

std::string normalizeChannel(std::string_view channel) {
  return channel == "beta" ? "beta" : "stable";
}

std::optional<std::string> applyScenario(savedState& s, std::string_view id) {
  // So " AI " selects the ai scenario.
  const std::string name = toLowerUnicode(trimSpace(id));
  if (name == "balance") {
    s.NoRuBypass = false;
    s.SplitMode = "exclude";
    s.NoAutoHeal = false;
    s.StealthMode = false;
    return "🚀 Сценарий «Баланс»: РФ напрямую, мир через VPN";
  }
  if (name == "ai") {
    s.SplitMode = "include";
    // Replaces any earlier preset selection with "ai" alone.
    s.SplitPresets = std::vector<std::string>{"ai"};
    s.Core = kSingboxCore;
    s.NoRuBypass = false;
    return "🤖 Сценарий «Только ИИ»: ChatGPT/Claude/Cursor через VPN";
  }
  if (name == "stream") {
    s.NoRuBypass = false;
    s.SplitMode = "exclude";
    s.FakeDNS = true;
    s.StealthMode = false;
    s.SelectedServer.clear();
    return "🎬 Сценарий «YouTube 4K»: быстрый поток + FakeDNS";
  }
  if (name == "dpi") {
    s.StealthMode = true;
    s.TrafficPadding = true;
    s.FakeDNS = true;
    s.NoAutoHeal = false;
    return "🥷 Сценарий «Жёсткий DPI»: максимальная "
           "маскировка";
  }
  return std::nullopt;
}

std::optional<ServerNode> nextExitServer(const std::vector<ServerNode>& servers,
                                         std::string_view selected) {
  std::vector<const ServerNode*> usable;
  for (const auto& n : servers) {
    if (!n.IsAuto && !n.Tag.empty()) usable.push_back(&n);
  }
  if (usable.empty()) return std::nullopt;
  auto it = std::find_if(usable.begin(), usable.end(),
                         [&](const ServerNode* n) { return n->Tag == selected; });
  // E.g. with tags A, B, C: selecting B gives C, selecting C wraps to A, and an unknown or empty
  // selection gives A; automatic and untagged entries are never returned.
  if (it == usable.end()) return *usable.front();
  ++it;
  return it == usable.end() ? *usable.front() : **it;
}

}  // namespace quillnet
