#pragma once
// The application's changing state behind one private lock. Readers get a copy; writers
// hand in an edit, and every edit is stored. An edit that changes the saved settings also
// writes them to "state.json" while the lock is held; when that write fails the change
// still holds for this run (the runtime part, the profile and the messages, never depends
// on the disk), the failure is logged each time and shown once in the error line until a
// save succeeds again. Listeners hear about every stored change, after the lock is released.
//
// Nothing outside this class takes its lock, and nothing slow runs under it: the edit
// functions only change the copy they are given (the one file write is the save).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_config.h"
#include "core/presets.h"
#include "core/saved_state.h"
#include "util/error.h"
#include "util/json.h"

namespace quillnet {

struct AppData {
  savedState saved;
  // The current subscription profile; shared and never changed once stored, so copies of
  // the state stay cheap.
  std::shared_ptr<const AppConfigResp> profile;
  std::string lastErr;  // "error" of the snapshot
  std::string note;     // informational message for the page
  std::string updMsg;   // update status message
  bool pingSent = false;
  std::chrono::system_clock::time_point pauseUntil{};  // zero: no pause in force
  // Downloaded; null: the built-in ones. Shared and never changed once stored.
  std::shared_ptr<const std::vector<RoutingPreset>> presets;
  OrderedJson update;  // the last update check as the page reads it; null: none
};

// What one update() left behind: the state as the edit stored it, and whether its settings
// reached the file. Flows act on `data`, never on values they worked out inside the edit.
struct Updated {
  AppData data;
  Status saved;  // an error: the settings hold in memory only
  explicit operator bool() const { return saved.has_value(); }
  const Error& error() const { return saved.error(); }
};

// The error line shown when the settings could not be written.
inline constexpr std::string_view kSaveFailedPrefix = "Не удалось сохранить настройки: ";

class AppState {
 public:
  using Edit = std::function<void(AppData&)>;
  using Listener = std::function<void(const AppData& before, const AppData& after)>;
  // Writes the encoded settings; replaced in tests.
  using Saver = std::function<Status(const std::string& text)>;

  AppState(AppData initial, Saver saver);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  AppData get() const;

  // Applies `edit` to the state and stores it. When the saved settings changed they are
  // written too; a failed write keeps the change in memory, logs it and, the first time
  // after a good save, puts it in lastErr. The listeners are told in every case.
  Updated update(const Edit& edit);

  // Listeners run on the thread that made the change, without the lock; they may read the
  // state but must not block for long.
  void listen(Listener listener);

 private:
  mutable std::mutex mu_;
  AppData data_;
  bool saveFailing_ = false;  // the last save failed: its message was already shown
  const Saver saver_;
  std::mutex listenersMu_;
  std::vector<Listener> listeners_;
};

}  // namespace quillnet
