#include "app/config_memo.h"

#include <algorithm>
#include <utility>

#include "util/core_names.h"

namespace quillnet {

namespace {

// Only the options of the attempt's own core shape its text; the other core's are left
// out of the key, so that a change there keeps what was built.
struct Key {
  SingboxBuildOptions singbox;
  XrayBuildOptions xray;
};

Key keyOf(const ConnectionPlan& plan, const CoreAttempt& attempt) {
  Key k;
  if (attempt.core == kXrayCore) {
    k.xray = plan.xray;
  } else {
    k.singbox = plan.singbox;
    k.singbox.TunMode = attempt.tun;
  }
  return k;
}

}  // namespace

Result<std::string> ConfigMemo::build(const ConnectionPlan& plan, const CoreAttempt& attempt,
                                      const std::shared_ptr<const AppConfigResp>& profile) {
  const Key key = keyOf(plan, attempt);
  auto matches = [&](const Entry& e) {
    return e.profile == profile && e.attempt == attempt && e.singbox == key.singbox &&
           e.xray == key.xray;
  };
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(entries_.begin(), entries_.end(), matches);
    if (it != entries_.end()) return std::string(*it->text);
  }

  auto built = buildAttemptConfig(plan, attempt, *profile);
  std::lock_guard lock(mu_);
  ++builds_;
  if (!built || capacity_ == 0) return built;
  // Another start may have built the same meanwhile; one copy is kept.
  std::erase_if(entries_, matches);
  if (entries_.size() >= capacity_) entries_.erase(entries_.begin());
  entries_.push_back(
      {profile, attempt, key.singbox, key.xray, std::make_shared<const std::string>(*built)});
  return built;
}

size_t ConfigMemo::builds() {
  std::lock_guard lock(mu_);
  return builds_;
}

}  // namespace quillnet
