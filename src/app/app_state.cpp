#include "app/app_state.h"

#include <utility>

#include "util/log.h"

namespace quillnet {

AppState::AppState(AppData initial, Saver saver)
    : data_(std::move(initial)), saver_(std::move(saver)) {}

AppData AppState::get() const {
  std::lock_guard lock(mu_);
  return data_;
}

Updated AppState::update(const Edit& edit) {
  AppData before;
  Updated out;
  {
    std::lock_guard lock(mu_);
    AppData after = data_;
    edit(after);
    if (!(after.saved == data_.saved) && saver_) {
      // Under the lock, so that two edits cannot store their files in the other order.
      out.saved = saver_(encodeSavedState(after.saved));
      if (!out.saved && !saveFailing_) {
        after.lastErr = std::string(kSaveFailedPrefix) + out.saved.error().message();
      }
      saveFailing_ = !out.saved;
    }
    before = std::exchange(data_, after);
    out.data = std::move(after);
  }
  if (!out.saved) {
    // The change holds for this run only; this line says why it will be gone after a
    // restart.
    logLine("Failed to save the settings: " + out.saved.error().message());
  }
  std::vector<Listener> listeners;
  {
    std::lock_guard lock(listenersMu_);
    listeners = listeners_;
  }
  for (const auto& l : listeners) l(before, out.data);
  return out;
}

void AppState::listen(Listener listener) {
  std::lock_guard lock(listenersMu_);
  listeners_.push_back(std::move(listener));
}

}  // namespace quillnet
