#include "app/app_state.h"

#include <utility>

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
  {
    std::lock_guard lock(mu_);
    after = data_;
    edit(after);
    if (!(after.saved == data_.saved) && saver_) {
      // Under the lock, so that two edits cannot store their files in the other order.
      if (auto st = saver_(encodeSavedState(after.saved)); !st) return st;
    }
    before = std::exchange(data_, after);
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
