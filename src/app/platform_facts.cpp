#include "app/platform_facts.h"

#include <utility>

namespace quillnet {

PlatformFacts::PlatformFacts(std::function<bool()> autostartEnabled,
                             std::function<std::string()> wifiName,
                             std::chrono::milliseconds maxAge)
    : autostartEnabled_(std::move(autostartEnabled)),
      wifiName_(std::move(wifiName)),
      maxAge_(maxAge) {}

bool PlatformFacts::autostart() {
  if (!autostartEnabled_) return false;
  uint64_t epoch = 0;
  {
    std::lock_guard lock(mu_);
    auto now = std::chrono::steady_clock::now();
    if (autostart_.value && now - autostart_.at < maxAge_) return *autostart_.value;
    epoch = autostartEpoch_;
  }
  bool value = autostartEnabled_();
  std::lock_guard lock(mu_);
  // A change made while the command ran would make this answer stale at once.
  if (epoch == autostartEpoch_) autostart_ = {value, std::chrono::steady_clock::now()};
  return value;
}

std::string PlatformFacts::wifiName() {
  if (!wifiName_) return {};
  {
    std::lock_guard lock(mu_);
    auto now = std::chrono::steady_clock::now();
    if (wifi_.value && now - wifi_.at < maxAge_) return *wifi_.value;
  }
  std::string value = wifiName_();
  std::lock_guard lock(mu_);
  wifi_ = {value, std::chrono::steady_clock::now()};
  return value;
}

void PlatformFacts::forgetAutostart() {
  std::lock_guard lock(mu_);
  autostart_.value.reset();
  ++autostartEpoch_;
}

}  // namespace quillnet
