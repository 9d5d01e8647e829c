#pragma once
// The core configurations built last, kept with what they were built from. A reconnect, an
// auto-heal or a fallback with the same profile and the same settings starts the core with
// the text built before: with a large subscription a build takes milliseconds (a megabyte of
// JSON), and nothing in it would come out different.
//
// The profile is a shared immutable value (the state stores a new one and never changes one
// in place), so its identity says whether it changed; the memo holds it, so its address is
// never reused for another profile while it is a key. The options are compared whole.
// Failed builds are not kept.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/app_config.h"
#include "core/connection_plan.h"
#include "util/error.h"

namespace quillnet {

class ConfigMemo {
 public:
  // At most `entries` configurations are kept (the oldest goes first): one per attempt of
  // a plan is enough for a reconnect with its fallbacks.
  explicit ConfigMemo(size_t entries = 2) : capacity_(entries) {}

  // buildAttemptConfig(plan, attempt, *profile), or the text it gave before for the same
  // profile value, attempt and options.
  Result<std::string> build(const ConnectionPlan& plan, const CoreAttempt& attempt,
                            const std::shared_ptr<const AppConfigResp>& profile);

  // How many builds ran (for tests of what is reused).
  size_t builds();

 private:
  struct Entry {
    std::shared_ptr<const AppConfigResp> profile;
    CoreAttempt attempt;
    SingboxBuildOptions singbox;  // as built: TunMode is the attempt's
    XrayBuildOptions xray;
    std::shared_ptr<const std::string> text;
  };

  const size_t capacity_;
  std::mutex mu_;               // held for lookups and stores, never across a build
  std::vector<Entry> entries_;  // oldest first
  size_t builds_ = 0;
};

}  // namespace quillnet
