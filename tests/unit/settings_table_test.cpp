#include "core/settings_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace quillnet {
namespace {

// The keys a fresh record writes: the login is always in the file.
const std::set<std::string> kAlwaysWritten = {"token", "family_safe", "adblock"};

// Sets the row's field of `s` away from its empty value; returns what the page should show.
OrderedJson setAwayFromEmpty(const SettingRow& row, savedState& s) {
  OrderedJson shown;
  std::visit(
      [&](auto member) {
        using T = std::remove_reference_t<decltype(s.*member)>;
        if constexpr (std::is_same_v<T, bool>) {
          s.*member = true;
          shown = !row.negated;
        } else if constexpr (std::is_same_v<T, std::string>) {
          // Rows that read their text (a default, accepted values) show it read.
          s.*member = "include";
          shown = row.shown ? row.shown("include") : std::string("include");
        } else if constexpr (std::is_same_v<T, TextList>) {
          s.*member = {"x"};
          shown = TextList{"x"};
        } else if constexpr (std::is_same_v<T, std::optional<TextList>>) {
          s.*member = TextList{"x"};
          shown = TextList{"x"};
        } else {
          s.*member = {{"k", "v"}};
        }
      },
      row.member);
  return shown;
}

TEST(SettingsTable, KeysAndPageKeysAreDistinct) {
  std::set<std::string_view> keys, pageKeys;
  for (const SettingRow& row : savedSettingRows()) {
    EXPECT_TRUE(keys.insert(row.key).second) << row.key;
    if (!row.pageKey.empty()) {
      EXPECT_TRUE(pageKeys.insert(row.pageKey).second) << row.pageKey;
      EXPECT_EQ(findSettingByPageKey(row.pageKey), &row);
    }
  }
  EXPECT_EQ(findSettingByPageKey(""), nullptr);
  EXPECT_EQ(findSettingByPageKey("no_lan_bypass"), nullptr) << "the file's key is not the page's";
}

// Each row alone: the file holds exactly its key besides the login, reading the file gives
// the record back, and the page shows the value (negated rows turned back).
TEST(SettingsTable, EveryRowReachesTheFileAndThePageAlone) {
  for (const SettingRow& row : savedSettingRows()) {
    SCOPED_TRACE(std::string(row.key));
    savedState s;
    const OrderedJson shown = setAwayFromEmpty(row, s);
    const std::string text = encodeSavedState(s);
    const auto file = parseJson(text);
    ASSERT_TRUE(file);
    std::set<std::string> written;
    for (auto it = file->begin(); it != file->end(); ++it) written.insert(it.key());
    std::set<std::string> want = kAlwaysWritten;
    want.insert(std::string(row.key));
    EXPECT_EQ(written, want) << text;
    EXPECT_EQ(decodeSavedState(text), s);

    std::map<std::string, OrderedJson> page;
    showSettingRows(s, page);
    if (row.pageKey.empty()) {
      EXPECT_EQ(page.count(std::string(row.key)), 0u);
      continue;
    }
    ASSERT_EQ(page.count(std::string(row.pageKey)), 1u);
    EXPECT_EQ(page[std::string(row.pageKey)], shown);
  }
}

TEST(SettingsTable, TheEmptyRecordAsThePageShowsIt) {
  std::map<std::string, OrderedJson> page;
  showSettingRows(savedState{}, page);
  for (const SettingRow& row : savedSettingRows()) {
    if (row.pageKey.empty()) continue;
    SCOPED_TRACE(std::string(row.pageKey));
    const OrderedJson& v = page[std::string(row.pageKey)];
    if (std::holds_alternative<bool savedState::*>(row.member)) {
      EXPECT_EQ(v, row.negated) << "negated switches read on when nothing is stored";
    } else if (std::holds_alternative<std::string savedState::*>(row.member)) {
      EXPECT_TRUE(v.is_string());
    } else {
      EXPECT_TRUE(v.is_null()) << "lists never set read as null";
    }
  }
  EXPECT_EQ(page["core"], "singbox");
  EXPECT_EQ(page["split_mode"], "exclude");
  EXPECT_EQ(page["update_channel"], "stable");
  EXPECT_EQ(page["lang"], "");
}

}  // namespace
}  // namespace quillnet
