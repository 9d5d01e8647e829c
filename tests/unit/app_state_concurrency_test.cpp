/*
 * Checks AppState's update path against a fake saver. An update applies an edit to the in-memory
 * AppData and calls the saver only when the saved part changed. Every listener hears the before
 * and after values of each update. A failed save is reported and logged, but the edit is kept. The
 * second test runs updates from four threads at once and checks that no edit, notification or
 * final save is lost or stale.
 */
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
  // Each text handed to the saver, in call order, so a test can decode exactly what was written.
  std::vector<std::string> saved;
  // While true, the saver returns a "disk full" error and records nothing.
  bool failing = false;
  // The lambda captures this, so the FakeSaver must outlive the AppState that holds the returned
  // Saver.
  AppState::Saver fn() {
    return [this](const std::string& text) -> Status {
      if (failing) return fail("disk full");
      saved.push_back(text);
      return {};
    };
  }
};

TEST(AppState, SavesOnlyWhenTheSavedPartChangesAndKeepsAFailedSaveInMemory) {
  FakeSaver saver;
  AppState state({}, saver.fn());
  // note is not part of the saved record, so these pairs trace every stored update whether or not
  // it led to a save.
  std::vector<std::pair<std::string, std::string>> heard;  // note before, note after
  state.listen([&](const AppData& before, const AppData& after) {
    heard.emplace_back(before.note, after.note);
  });

  // Only note changes here, so the saver must not be called.
  ASSERT_TRUE(state.update([](AppData& d) { d.note = "one"; }));
  EXPECT_TRUE(saver.saved.empty()) << "a message alone is not a setting";

  // Token lives in the saved part, so this edit leads to exactly one save.
  ASSERT_TRUE(state.update([](AppData& d) {
    d.saved.Token = "t1";
    d.note = "two";
  }));
  ASSERT_EQ(saver.saved.size(), 1u);
  EXPECT_EQ(decodeSavedState(saver.saved[0]).Token, "t1");

  // The disk refuses: the edit holds all the same, settings and runtime state alike, and
  // the update says what it stored.
  saver.failing = true;
  // The update returns an error, yet failed.data carries the state it stored, with the runtime
  // flag pingSent kept alongside the unsaved setting.
  auto failed = state.update([](AppData& d) {
    d.saved.Token = "t2";
    d.note = "three";
    d.pingSent = true;
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "disk full");
  EXPECT_EQ(failed.data.saved.Token, "t2");
  EXPECT_TRUE(failed.data.pingSent);
  // The failure is also written to the log, and the last log line names it.
  const auto log = recentLogLines();
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.back().find("Failed to save the settings: disk full"), std::string::npos)
      << log.back();
  AppData now = state.get();
  EXPECT_EQ(now.saved.Token, "t2") << "the change holds for this run";
  EXPECT_EQ(now.note, "three");
  EXPECT_TRUE(now.pingSent);
  // The user-facing error line is set from the same failure text.
  EXPECT_EQ(now.lastErr, "Не удалось сохранить настройки: disk full");

  // Shown once: a second failure while the disk still refuses leaves the error line alone.
  auto again = state.update([](AppData& d) {
    d.saved.Token = "t3";
    d.lastErr.clear();
  });
  EXPECT_FALSE(again);
  EXPECT_EQ(state.get().lastErr, "");
  EXPECT_EQ(state.get().saved.Token, "t3");

  // Once a save works again, the next failure is news again.
  saver.failing = false;
  // A successful save resets the one-shot error, and the saver receives the whole record rather
  // than just the changed field.
  ASSERT_TRUE(state.update([](AppData& d) { d.saved.Token = "t4"; }));
  EXPECT_EQ(decodeSavedState(saver.saved.back()).Token, "t4") << "the whole record is written";
  saver.failing = true;
  EXPECT_FALSE(state.update([](AppData& d) { d.saved.Token = "t5"; }));
  EXPECT_EQ(state.get().lastErr, "Не удалось сохранить настройки: disk full");

  // Six updates give six notifications, including the three where note stayed "three", because
  // listeners fire on every stored update, failed saves included.
  EXPECT_EQ(heard, (std::vector<std::pair<std::string, std::string>>{{"", "one"},
                                                                     {"one", "two"},
                                                                     {"two", "three"},
                                                                     {"three", "three"},
                                                                     {"three", "three"},
                                                                     {"three", "three"}}))
      << "listeners hear every stored change";
}

TEST(AppState, ConcurrentEditsAreNeitherLostNorSavedOutOfOrder) {
  std::mutex savedMu;
  std::string lastSaved;
  // Updates call the saver from several threads, so lastSaved is guarded by its own mutex and ends
  // as the text of the last save to run.
  AppState state({}, [&](const std::string& text) -> Status {
    std::lock_guard lock(savedMu);
    lastSaved = text;
    return {};
  });
  // Listeners run on the updating threads, so the count is atomic.
  std::atomic<int> heard{0};
  state.listen([&](const AppData&, const AppData&) { heard++; });

  // 4 × 200 = 800 edits; each appends one entry and one dot, so the final sizes count the applied
  // edits.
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
