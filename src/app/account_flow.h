#pragma once
// What the account and tool operations of the application hand back to their routes.

#include <string>

#include "core/diagnostics.h"
#include "service/account.h"

namespace quillnet {

// A pairing poll the service answered.
struct PairPollOutcome {
  PairPollResp reply;
  bool linked = false;  // the status was exactly "linked"
  // On "linked": what was kept as the subscription (the link, else the trimmed token);
  // empty when the service sent neither, and then nothing was saved.
  std::string kept;
};

struct DiagOutcome {
  DiagReport report;
  std::string code;  // the service's reference for the uploaded report; empty when none
};

}  // namespace quillnet
