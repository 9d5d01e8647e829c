#include "app/app_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "util/log.h"

namespace quillnet {
namespace {

// Records what was saved; fails on demand.
struct FakeSaver {
  std::vector<std::string> saved;
  bool failing = false;
  AppState::Saver fn() {
    return [this](const std::string& text) -> Status {
      if (failing) return fail("disk full");
      saved.push_back(text);
      return {};
    };
  }
};

TEST(AppState, SavesOnlyWhenTheSavedPartChangesAndKeepsTheOldStateWhenSavingFails) {
  FakeSaver saver;
  AppState state({}, saver.fn());
  std::vector<std::pair<std::string, std::string>> heard;  // note before, note after
  state.listen([&](const AppData& before, const AppData& after) {
    heard.emplace_back(before.note, after.note);
  });

  ASSERT_TRUE(state.update([](AppData& d) { d.note = "one"; }));
  EXPECT_TRUE(saver.saved.empty()) << "a message alone is not a setting";

  ASSERT_TRUE(state.update([](AppData& d) {
    d.saved.Token = "t1";
    d.note = "two";
  }));
  ASSERT_EQ(saver.saved.size(), 1u);
  EXPECT_EQ(decodeSavedState(saver.saved[0]).Token, "t1");

  saver.failing = true;
  auto st = state.update([](AppData& d) {
    d.saved.Token = "t2";
    d.note = "three";
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "disk full");
  const auto log = recentLogLines();
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.back().find("Failed to save the settings: disk full"), std::string::npos)
      << log.back();
  EXPECT_EQ(state.get().saved.Token, "t1") << "what the next start reads stays what is shown";
  EXPECT_EQ(state.get().note, "two");

  EXPECT_EQ(heard, (std::vector<std::pair<std::string, std::string>>{{"", "one"}, {"one", "two"}}))
      << "listeners hear stored changes only";
}

TEST(AppState, ConcurrentEditsAreNeitherLostNorSavedOutOfOrder) {
  std::mutex savedMu;
  std::string lastSaved;
  AppState state({}, [&](const std::string& text) -> Status {
    std::lock_guard lock(savedMu);
    lastSaved = text;
    return {};
  });
  std::atomic<int> heard{0};
  state.listen([&](const AppData&, const AppData&) { heard++; });

  constexpr int kThreads = 4, kEdits = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEdits; ++i) {
        ASSERT_TRUE(state.update([](AppData& d) {
          d.saved.ExcludedApps.push_back("x");
          d.note += ".";
        }));
        (void)state.get();
      }
    });
  }
  for (auto& t : threads) t.join();

  const AppData end = state.get();
  EXPECT_EQ(end.saved.ExcludedApps.size(), size_t{kThreads * kEdits});
  EXPECT_EQ(end.note.size(), size_t{kThreads * kEdits});
  EXPECT_EQ(heard.load(), kThreads * kEdits);
  // The file holds the last state, not an older one that lost a race.
  EXPECT_EQ(decodeSavedState(lastSaved), end.saved);
}

}  // namespace
}  // namespace quillnet
