#include "app/platform_facts.h"

#include <utility>

namespace quillnet {

namespace {
// Reads stop after this many intervals without a reader.
constexpr int kQuietAfter = 5;
}  // namespace

PlatformFacts::PlatformFacts(std::function<bool()> autostartEnabled,
                             std::function<std::string()> wifiName,
                             std::chrono::milliseconds interval, Clock& clock)
    : autostartEnabled_(std::move(autostartEnabled)),
      wifiName_(std::move(wifiName)),
      interval_(interval),
      clock_(clock) {}

PlatformFacts::~PlatformFacts() {
  stop();
}

void PlatformFacts::start() {
  if (!autostartEnabled_ && !wifiName_) return;
  ticker_.start(std::chrono::milliseconds(0), interval_, [this] { refresh(); });
}

void PlatformFacts::stop() {
  ticker_.stop();
}

void PlatformFacts::refresh() {
  {
    // Nobody has looked for a while (no page open): the commands are not worth running.
    // The facts are read again at the first tick after someone asks.
    std::lock_guard lock(mu_);
    const auto quiet = clock_.now() - lastAsked_;
    if (readOnce_ && quiet > kQuietAfter * interval_) return;
    readOnce_ = true;
  }
  // The commands run with no lock held; what they report is stored only when no route
  // learnt a newer value meanwhile.
  if (autostartEnabled_) {
    uint64_t epoch = 0;
    {
      std::lock_guard lock(mu_);
      epoch = autostartEpoch_;
    }
    const bool on = autostartEnabled_();
    std::lock_guard lock(mu_);
    if (epoch == autostartEpoch_) autostart_ = on;
  }
  if (wifiName_) {
    uint64_t epoch = 0;
    {
      std::lock_guard lock(mu_);
      epoch = wifiEpoch_;
    }
    std::string name = wifiName_();
    std::lock_guard lock(mu_);
    if (epoch == wifiEpoch_) wifi_ = std::move(name);
  }
}

bool PlatformFacts::autostart() {
  std::lock_guard lock(mu_);
  lastAsked_ = clock_.now();
  return autostart_;
}

std::string PlatformFacts::wifiName() {
  std::lock_guard lock(mu_);
  lastAsked_ = clock_.now();
  return wifi_;
}

void PlatformFacts::setAutostart(bool on) {
  std::lock_guard lock(mu_);
  autostart_ = on;
  ++autostartEpoch_;
}

void PlatformFacts::setWifiName(std::string name) {
  std::lock_guard lock(mu_);
  wifi_ = std::move(name);
  ++wifiEpoch_;
}

}  // namespace quillnet
