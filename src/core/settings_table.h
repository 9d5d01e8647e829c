#pragma once
// The saved settings, one row each: the key in "state.json", the key the page reads in the
// state snapshot, the field of savedState, whether the file leaves it out when empty,
// whether the page shows it negated, and what changing it from the page does. The file's
// encoder and decoder, the snapshot's settings keys and the settings routes are all driven
// by this table, so a new setting is one row here (plus the rule of the route that sets
// it). Pure: no I/O.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/saved_state.h"
#include "util/json.h"

namespace quillnet {

// What changing a setting from the page does besides saving it.
enum class SettingEffect {
  kSaveOnly,   // read the next time it is needed
  kReconnect,  // shapes the tunnel: a running tunnel is reconnected with it
};

using TextList = std::vector<std::string>;
using TextMap = std::map<std::string, std::string>;

// The field a row stands for.
using SettingMember =
    std::variant<bool savedState::*, std::string savedState::*, TextList savedState::*,
                 std::optional<TextList> savedState::*, TextMap savedState::*>;

struct SettingRow {
  std::string_view key;           // in "state.json"; the file keeps the table's order
  std::string_view pageKey = {};  // in the snapshot; empty: the page never sees it
  SettingMember member;
  // The file leaves the key out while it holds false, "" or an empty list (lists and maps
  // are always left out when empty).
  bool omitEmpty = true;
  // Stored negated so that the empty value means "on": the page shows and sends the
  // opposite of what is stored ("lan_bypass" is !NoLanBypass).
  bool negated = false;
  SettingEffect effect = SettingEffect::kSaveOnly;
  // One of the protection switches that "/api/tun" takes by their page keys.
  bool protection = false;
  // How the page reads a stored text (its default and accepted values); null: as stored.
  std::string (*shown)(std::string_view stored) = nullptr;
};

// Every saved setting, in the order of the file.
std::span<const SettingRow> savedSettingRows();
// The row the page knows by `pageKey`; null when there is none.
const SettingRow* findSettingByPageKey(std::string_view pageKey);

// The file's text: the table's keys in order, two-space indentation, no final line end.
OrderedJson encodeSettingRows(const savedState& s);
// Takes every key it can from the object `file`; a key holding a value of another type
// leaves only its own field empty.
void decodeSettingRows(const Json& file, savedState& s);

// The settings as the snapshot shows them, by page key: negated rows turned back, texts as
// the page reads them, empty lists and unset optional lists as null.
void showSettingRows(const savedState& s, std::map<std::string, OrderedJson>& out);

// A switch as the page names and shows it.
struct SettingSwitch {
  std::string_view pageKey;
  bool on = false;
};
using SettingSwitches = std::vector<SettingSwitch>;

// Stores the switches given, each through its row (negated rows stored negated); names of
// no boolean row are ignored. Stealth mode turned on also turns on fake DNS, auto-heal and
// traffic padding, whatever the same switches said about them.
void applySwitches(savedState& s, const SettingSwitches& switches);

}  // namespace quillnet
