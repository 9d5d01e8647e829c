/*
 * Drives the saved-settings file, the page snapshot and the page's switches from one table, kRows,
 * where each row pairs a file key and an optional page key with a pointer to a savedState member
 * held in a variant. Each routine walks the rows in table order and uses std::visit to pick code
 * by the member's type. encodeSettingRows writes the file object, decodeSettingRows fills
 * savedState from a parsed file, showSettingRows fills the snapshot map by page key, and
 * applySwitches stores page switches through findSettingByPageKey. Nothing is shared beyond the
 * constant table and the savedState passed in.
 */
#include "core/settings_table.h"

#include <algorithm>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "core/settings_rules.h"
#include "util/core_names.h"

namespace quillnet {

namespace {

// An empty stored core shows as the kSingboxCore name; any other text is shown unchanged.
std::string shownCore(std::string_view stored) {
  return stored.empty() ? std::string(kSingboxCore) : std::string(stored);
}

// Only the exact text "include" shows as include; empty, "exclude" or any other value, such as
// "Include", shows as "exclude".
std::string shownSplitMode(std::string_view stored) {
  return stored == "include" ? "include" : "exclude";
}

constexpr SettingEffect kReconnect = SettingEffect::kReconnect;

// Save-only unless it says otherwise. The first three are the login that "/api/connect"
// saves; the server and core have routes of their own that switch or reconnect.
const SettingRow kRows[] = {
    {.key = "token", .pageKey = "token", .member = &savedState::Token, .omitEmpty = false},
    {.key = "family_safe",
     .pageKey = "family_safe",
     .member = &savedState::FamilySafe,
     .omitEmpty = false},
    {.key = "adblock", .pageKey = "adblock", .member = &savedState::AdBlock, .omitEmpty = false},
    {.key = "no_ru_bypass",
     .pageKey = "ru_bypass",
     .member = &savedState::NoRuBypass,
     .negated = true,
     .effect = kReconnect},
    {.key = "selected_server",
     .pageKey = "selected_server",
     .member = &savedState::SelectedServer,
     .effect = kReconnect},
    {.key = "core",
     .pageKey = "core",
     .member = &savedState::Core,
     .effect = kReconnect,
     .shown = shownCore},
    {.key = "split_mode",
     .pageKey = "split_mode",
     .member = &savedState::SplitMode,
     .effect = kReconnect,
     .shown = shownSplitMode},
    {.key = "excluded_apps",
     .pageKey = "excluded_apps",
     .member = &savedState::ExcludedApps,
     .effect = kReconnect},
    {.key = "split_domains",
     .pageKey = "split_domains",
     .member = &savedState::SplitDomains,
     .effect = kReconnect},
    {.key = "split_presets",
     .pageKey = "split_presets",
     .member = &savedState::SplitPresets,
     .effect = kReconnect},
    {.key = "tun_mode",
     .pageKey = "tun_mode",
     .member = &savedState::TunMode,
     .effect = kReconnect,
     .protection = true},
    {.key = "kill_switch",
     .pageKey = "kill_switch",
     .member = &savedState::KillSwitch,
     .effect = kReconnect,
     .protection = true},
    {.key = "fake_dns",
     .pageKey = "fake_dns",
     .member = &savedState::FakeDNS,
     .effect = kReconnect,
     .protection = true},
    {.key = "no_lan_bypass",
     .pageKey = "lan_bypass",
     .member = &savedState::NoLanBypass,
     .negated = true,
     .effect = kReconnect,
     .protection = true},
    {.key = "no_auto_heal",
     .pageKey = "auto_heal",
     .member = &savedState::NoAutoHeal,
     .negated = true,
     .effect = kReconnect,
     .protection = true},
    {.key = "stealth_mode",
     .pageKey = "stealth_mode",
     .member = &savedState::StealthMode,
     .effect = kReconnect,
     .protection = true},
    {.key = "traffic_padding",
     .pageKey = "traffic_padding",
     .member = &savedState::TrafficPadding,
     .effect = kReconnect,
     .protection = true},
    {.key = "no_smart_multiregion",
     .pageKey = "smart_multi_region",
     .member = &savedState::NoSmartMultiRegion,
     .negated = true,
     .effect = kReconnect,
     .protection = true},
    {.key = "block_gambling",
     .pageKey = "block_gambling",
     .member = &savedState::BlockGambling,
     .effect = kReconnect,
     .protection = true},
    {.key = "safe_search",
     .pageKey = "safe_search",
     .member = &savedState::SafeSearch,
     .effect = kReconnect,
     .protection = true},
    {.key = "update_channel",
     .pageKey = "update_channel",
     .member = &savedState::UpdateChannel,
     .shown = normalizeChannel},
    // Only honoured when present (auto-heal reads it); the program never writes one.
    {.key = "preferred_by_net", .member = &savedState::PreferredByNet},
    {.key = "trusted_wifi", .pageKey = "trusted_wifi", .member = &savedState::TrustedWiFi},
    {.key = "auto_connect_untrusted",
     .pageKey = "auto_connect_untrusted",
     .member = &savedState::AutoConnectUntrusted},
    {.key = "lang", .pageKey = "lang", .member = &savedState::Lang},
    {.key = "no_auto_update",
     .pageKey = "auto_update",
     .member = &savedState::NoAutoUpdate,
     .negated = true},
};

// Merges the lambdas given to std::visit into one callable set; each lambda handles one
// alternative of SettingMember, and a visit that leaves any of the five alternatives unhandled
// does not compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Deduction guide so that Overloaded{lambda, ...} takes its base classes from the lambdas' types.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// An empty list shows as null rather than [], the same as an unset optional list.
OrderedJson listOrNull(const TextList& list) {
  return list.empty() ? OrderedJson(nullptr) : OrderedJson(list);
}

}  // namespace

// The span views the static table, so it stays valid for the whole run and keeps the file's order.
std::span<const SettingRow> savedSettingRows() {
  return kRows;
}

// Rows without a page key cannot be found here, since an empty argument returns null before the
// search; a page key used by two rows would resolve to the first of them.
const SettingRow* findSettingByPageKey(std::string_view pageKey) {
  if (pageKey.empty()) return nullptr;
  auto it = std::find_if(std::begin(kRows), std::end(kRows),
                         [&](const SettingRow& row) { return row.pageKey == pageKey; });
  return it == std::end(kRows) ? nullptr : &*it;
}

// omitEmpty only governs bool and text members; plain lists, optional lists and maps are always
// dropped when empty. OrderedJson keeps insertion order, so the keys appear in table order,
// starting with token, family_safe and adblock.
OrderedJson encodeSettingRows(const savedState& s) {
  OrderedJson o = OrderedJson::object();
  for (const SettingRow& row : kRows) {
    const std::string key(row.key);
    std::visit(Overloaded{
                   [&](bool savedState::*m) {
                     // Rows with omitEmpty false, such as token, are written even when false or
                     // empty; the others only when set.
                     if (!row.omitEmpty || s.*m) o[key] = s.*m;
                   },
                   [&](std::string savedState::*m) {
                     if (!row.omitEmpty || !(s.*m).empty()) o[key] = s.*m;
                   },
                   [&](TextList savedState::*m) {
                     if (!(s.*m).empty()) o[key] = s.*m;
                   },
                   // Set empty during a run is still left out: nothing to keep.
                   [&](std::optional<TextList> savedState::*m) {
                     // Both an unset optional and an engaged but empty one write nothing.
                     if (s.*m && !(s.*m)->empty()) o[key] = *(s.*m);
                   },
                   [&](TextMap savedState::*m) {
                     if ((s.*m).empty()) return;
                     OrderedJson map = OrderedJson::object();
                     for (const auto& [k, v] : s.*m) map[k] = v;  // std::map: ascending keys
                     o[key] = std::move(map);
                   },
               },
               row.member);
  }
  return o;
}

// Visits every row in table order and hands each member to the read helper for its type, looking
// the value up by the row's file key.
void decodeSettingRows(const Json& file, savedState& s) {
  for (const SettingRow& row : kRows) {
    std::visit(Overloaded{
                   [&](bool savedState::*m) { readBool(file, row.key, s.*m); },
                   [&](std::string savedState::*m) { readString(file, row.key, s.*m); },
                   [&](TextList savedState::*m) { readStringList(file, row.key, s.*m); },
                   // Never engaged-empty after loading: an empty list reads as no list.
                   [&](std::optional<TextList> savedState::*m) {
                     TextList list;
                     // The list is read into a temporary and assigned only if the read reports
                     // success and yields items, so a missing or empty key leaves the optional as
                     // it was before the call.
                     if (readStringList(file, row.key, list) && !list.empty()) s.*m = list;
                   },
                   [&](TextMap savedState::*m) { readStringMap(file, row.key, s.*m); },
               },
               row.member);
  }
}

// Writes into the caller's map, replacing any value already held under each page key; rows without
// a page key are skipped.
void showSettingRows(const savedState& s, std::map<std::string, OrderedJson>& out) {
  for (const SettingRow& row : kRows) {
    if (row.pageKey.empty()) continue;
    // operator[] creates the entry before the visit; the map case below erases it again, so
    // map-typed rows never appear in the snapshot.
    OrderedJson& shown = out[std::string(row.pageKey)];
    std::visit(Overloaded{
                   [&](bool savedState::*m) { shown = row.negated ? !(s.*m) : s.*m; },
                   [&](std::string savedState::*m) { shown = row.shown ? row.shown(s.*m) : s.*m; },
                   [&](TextList savedState::*m) { shown = listOrNull(s.*m); },
                   // Set empty during this run: [] as the page sent it.
                   [&](std::optional<TextList> savedState::*m) {
                     shown = s.*m ? OrderedJson(*(s.*m)) : OrderedJson(nullptr);
                   },
                   [&](TextMap savedState::*) { out.erase(std::string(row.pageKey)); },
               },
               row.member);
  }
}

// Switches are applied in the order given, so a later switch for the same page key overwrites an
// earlier one.
void applySwitches(savedState& s, const SettingSwitches& switches) {
  bool stealthOn = false;
  for (const SettingSwitch& sw : switches) {
    const SettingRow* row = findSettingByPageKey(sw.pageKey);
    // Unknown page keys are skipped, and so are rows whose member is not a bool, such as
    // selected_server.
    if (!row) continue;
    const auto* flag = std::get_if<bool savedState::*>(&row->member);
    if (!flag) continue;
    // For negated rows the page value is inverted: auto_heal on stores NoAutoHeal false.
    s.*(*flag) = row->negated ? !sw.on : sw.on;
    // Only the last stealth_mode switch in the list decides stealthOn, so on followed by off
    // leaves the three extra flags as the switches set them.
    if (*flag == &savedState::StealthMode) stealthOn = sw.on;
  }
  // Runs after the loop so it overrides any fake_dns, auto_heal or traffic_padding switch in the
  // same list; turning stealth off resets none of them.
  if (stealthOn) {
    s.FakeDNS = true;
    s.NoAutoHeal = false;
    s.TrafficPadding = true;
  }
}

}  // namespace quillnet
