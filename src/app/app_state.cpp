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

Status AppState::update(const Edit& edit) {
  AppData before;
  AppData after;
  Status saved;
  {
    std::lock_guard lock(mu_);
    after = data_;
    edit(after);
    if (!(after.saved == data_.saved) && saver_) {
      // Under the lock, so that two edits cannot store their files in the other order.
      saved = saver_(encodeSavedState(after.saved));
    }
    if (saved) before = std::exchange(data_, after);
  }
  if (!saved) {
    // Most callers have nothing better to do with the failure than to go on; this line is
    // what tells the user and us why a setting did not stick.
    logLine("Failed to save the settings: " + saved.error().message());
    return saved;
  }
  std::vector<Listener> listeners;
  {
    std::lock_guard lock(listenersMu_);
    listeners = listeners_;
  }
  for (const auto& l : listeners) l(before, after);
  return {};
}

void AppState::listen(Listener listener) {
  std::lock_guard lock(listenersMu_);
  listeners_.push_back(std::move(listener));
}

}  // namespace quillnet
