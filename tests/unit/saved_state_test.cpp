/*
 * Checks the saved-state record in JSON and on disk: encodeSavedState writes keys in one fixed
 * order with two-space indents, always including token, family_safe and adblock, and omits every
 * other field left at its default or empty. decodeSavedState keeps whatever fields it can read and
 * falls back to defaults when the text is not a readable object. loadStateFile and saveStateFile
 * read and replace state.json in a data folder, create the folder and file with owner-only
 * permissions, and leave the old content in place when a save fails.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/saved_state.h"
#include "fixtures/file_modes.h"
#include "service/state_file.h"
#include "util/files.h"
#include "util/settings.h"

using namespace quillnet;
namespace fs = std::filesystem;

namespace {

// Each instance gets its own path from the pid and a counter; anything left at that path by an
// earlier run is removed first, and the folder itself is created only by the code under test.
struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() /
           ("quillnet-state-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(path);
  }
  ~TempDir() { fs::remove_all(path); }
  static inline int counter = 0;
};

// The "<missing>" marker makes a failed read unequal to any expected file text.
std::string readAll(const fs::path& p) {
  return readFile(p).value_or("<missing>");
}

// A record with every field away from its default.
savedState everyFieldSet() {
  savedState s;
  s.Token = "tok";
  s.FamilySafe = s.AdBlock = s.NoRuBypass = s.TunMode = s.KillSwitch = s.FakeDNS = true;
  s.NoLanBypass = s.NoAutoHeal = s.StealthMode = s.TrafficPadding = s.NoSmartMultiRegion = true;
  s.BlockGambling = s.SafeSearch = s.AutoConnectUntrusted = s.NoAutoUpdate = true;
  s.SelectedServer = "nl-1";
  s.Core = "xray";
  s.SplitMode = "include";
  s.ExcludedApps = {"a.exe"};
  s.SplitDomains = {"b.example"};
  s.SplitPresets = std::vector<std::string>{"p1"};
  s.UpdateChannel = "beta";
  s.PreferredByNet = {{"net", "srv"}};
  s.TrustedWiFi = {"Home"};
  s.Lang = "ru";
  return s;
}

}  // namespace

// Even a default record writes these three keys; every other field is left out.
TEST(SavedState, FreshRecordIsThreeKeysByteForByte) {
  EXPECT_EQ(encodeSavedState(savedState{}),
            "{\n  \"token\": \"\",\n  \"family_safe\": false,\n  \"adblock\": false\n}");
}

TEST(SavedState, DeclaredOrderOmissionsAndEscapes) {
  savedState s;
  s.Token = "https://x.example/sub/a<b>&c";
  s.AdBlock = true;
  s.Core = "xray";
  // An optional that is set but empty is still left out of the file, as if it had never been set.
  s.SplitPresets = std::vector<std::string>{};  // set empty this run: still omitted in the file
  s.NoSmartMultiRegion = true;
  // Inserted with wifi-b first, but written in key order, wifi-a first.
  s.PreferredByNet = {{"wifi-b", "de-1"}, {"wifi-a", "nl-2"}};
  s.Lang = "en";
  s.NoAutoUpdate = true;
  // Keys follow the declared order, not the order of assignment: no_smart_multiregion comes before
  // lang and no_auto_update.
  EXPECT_EQ(encodeSavedState(s),
            "{\n"
            "  \"token\": \"https://x.example/sub/a\\u003cb\\u003e\\u0026c\",\n"
            "  \"family_safe\": false,\n"
            "  \"adblock\": true,\n"
            "  \"core\": \"xray\",\n"
            "  \"no_smart_multiregion\": true,\n"
            "  \"preferred_by_net\": {\n"
            "    \"wifi-a\": \"nl-2\",\n"
            "    \"wifi-b\": \"de-1\"\n"
            "  },\n"
            "  \"lang\": \"en\",\n"
            "  \"no_auto_update\": true\n"
            "}");
}

// Every key the file can hold, in its order: a renamed or moved key would leave the
// settings of earlier runs unread.
TEST(SavedState, EveryFieldSetByteForByte) {
  const savedState s = everyFieldSet();
  EXPECT_EQ(encodeSavedState(s),
            "{\n"
            "  \"token\": \"tok\",\n"
            "  \"family_safe\": true,\n"
            "  \"adblock\": true,\n"
            "  \"no_ru_bypass\": true,\n"
            "  \"selected_server\": \"nl-1\",\n"
            "  \"core\": \"xray\",\n"
            "  \"split_mode\": \"include\",\n"
            "  \"excluded_apps\": [\n    \"a.exe\"\n  ],\n"
            "  \"split_domains\": [\n    \"b.example\"\n  ],\n"
            "  \"split_presets\": [\n    \"p1\"\n  ],\n"
            "  \"tun_mode\": true,\n"
            "  \"kill_switch\": true,\n"
            "  \"fake_dns\": true,\n"
            "  \"no_lan_bypass\": true,\n"
            "  \"no_auto_heal\": true,\n"
            "  \"stealth_mode\": true,\n"
            "  \"traffic_padding\": true,\n"
            "  \"no_smart_multiregion\": true,\n"
            "  \"block_gambling\": true,\n"
            "  \"safe_search\": true,\n"
            "  \"update_channel\": \"beta\",\n"
            "  \"preferred_by_net\": {\n    \"net\": \"srv\"\n  },\n"
            "  \"trusted_wifi\": [\n    \"Home\"\n  ],\n"
            "  \"auto_connect_untrusted\": true,\n"
            "  \"lang\": \"ru\",\n"
            "  \"no_auto_update\": true\n"
            "}");
}

TEST(SavedState, DecodeTakesWhatItCan) {
  struct Case {
    const char* name;
    const char* text;
    savedState want;
  };
  // Expected for the first case: core, given as a number, stays at its default while the other
  // fields are still read.
  savedState coreBad;
  coreBad.Token = "t";
  coreBad.AdBlock = true;
  coreBad.SplitDomains = {"a.example"};
  savedState multi;
  multi.NoSmartMultiRegion = true;
  // A truncated document or an array at the top level gives a default record; only the exact key
  // no_smart_multiregion is read, and the other spellings are ignored.
  const Case cases[] = {
      {"wrong type keeps only that field empty",
       R"({"token":"t","core":5,"adblock":true,"split_domains":["a.example"]})", coreBad},
      {"corrupt file reads as defaults", R"({"token":"t","adblock":tr)", savedState{}},
      {"not an object", R"(["token"])", savedState{}},
      {"only the key without underscore counts",
       R"({"no_smart_multi_region":false,"no_smart_multiregion":true,"no_smart_multi_region2":1})",
       multi},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeSavedState(c.text), c.want) << c.name;
  }
}

TEST(SavedState, RoundTripKeepsEveryField) {
  const savedState s = everyFieldSet();
  // Decoding what was encoded must give back every field unchanged.
  EXPECT_EQ(decodeSavedState(encodeSavedState(s)), s);
}

TEST(SavedState, FileLifecycle) {
  TempDir dir;
  // Missing file: defaults, nothing created.
  EXPECT_EQ(loadStateFile(dir.path.string()), savedState{});
  EXPECT_FALSE(fs::exists(dir.path / "state.json"));

  // A map the program never edits survives saves unchanged; emptied keys disappear.
  ASSERT_TRUE(
      writeFileAtomic(dir.path / "state.json",
                      R"({"token":"t","preferred_by_net":{"home":"de-1"},"no_auto_heal":true,
                                  "excluded_apps":["x.exe"]})"));
  savedState s = loadStateFile(dir.path.string());
  s.NoAutoHeal = false;
  s.ExcludedApps.clear();
  ASSERT_TRUE(saveStateFile(dir.path.string(), s));
  std::string text = readAll(dir.path / "state.json");
  // no_auto_heal, now false, and excluded_apps, now empty, have disappeared; preferred_by_net was
  // loaded and saved back unchanged.
  EXPECT_EQ(text,
            "{\n  \"token\": \"t\",\n  \"family_safe\": false,\n  \"adblock\": false,\n"
            "  \"preferred_by_net\": {\n    \"home\": \"de-1\"\n  }\n}");
  EXPECT_EQ(fs::status(dir.path / "state.json").permissions() & fs::perms::all,
            test::kOwnerOnlyFile);
  EXPECT_EQ(fs::status(dir.path).permissions() & fs::perms::all, test::kOwnerOnlyDir);
}

TEST(SavedState, FailedSaveLeavesOldFileIntact) {
  // A state file that cannot be replaced (here a directory took its name, which stops the
  // rename even as root): the save fails quietly, the old content stays, no temporary is left.
  TempDir dir;
  // A directory named state.json: the save cannot replace it, and reading it as a file fails.
  fs::create_directories(dir.path / "state.json" / "keep");
  savedState s;
  s.Token = "x";
  EXPECT_FALSE(saveStateFile(dir.path.string(), s));
  EXPECT_TRUE(fs::exists(dir.path / "state.json" / "keep"));
  // state.json must be the only entry left, so the save removed whatever temporary file it had
  // written.
  for (const auto& e : fs::directory_iterator(dir.path)) {
    EXPECT_EQ(e.path().filename(), "state.json") << "temporary file left behind";
  }
  // A state.json that cannot be read as a file loads as a default record.
  EXPECT_EQ(loadStateFile(dir.path.string()), savedState{}) << "unreadable as a file: defaults";
}
