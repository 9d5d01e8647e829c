#pragma once
// The application's changing state behind one private lock. Readers get a copy; writers
// hand in an edit. An edit that changes the saved settings is written to "state.json"
// before it becomes visible, and a failed write keeps the whole old state, so what the page
// shows never runs ahead of what the next start will read. Listeners hear about every
// stored change, after the lock is released.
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
  std::vector<RoutingPreset> presets;                  // downloaded; empty: built-in ones
  OrderedJson update;  // the last update check as the page reads it; null: none
};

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

  // Applies `edit` to a copy of the state. When the saved settings changed, they are
  // written first; if that fails the state stays as it was and the error is returned.
  // Otherwise the copy is stored and the listeners are told.
  Status update(const Edit& edit);

  // Listeners run on the thread that made the change, without the lock; they may read the
  // state but must not block for long.
  void listen(Listener listener);

 private:
  mutable std::mutex mu_;
  AppData data_;
  const Saver saver_;
  std::mutex listenersMu_;
  std::vector<Listener> listeners_;
};

}  // namespace quillnet
