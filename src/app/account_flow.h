#pragma once
// The account and tool operations: devices of the subscription, pairing by a short code,
// diagnostics with their upload, the exit-address check, and the presets download at
// start-up. Each copies what it needs from the state, works without the lock, and stores
// the outcome with one update.

#include <string>

#include "app/app_context.h"
#include "app/connection_flow.h"
#include "core/diagnostics.h"
#include "service/account.h"
#include "util/json.h"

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

class AccountFlow {
 public:
  // `connection` must outlive this object.
  AccountFlow(AppContext ctx, ConnectionFlow& connection);
  AccountFlow(const AccountFlow&) = delete;
  AccountFlow& operator=(const AccountFlow&) = delete;

  // Unbinds or renames a device of the subscription in `text`; the service's error becomes
  // lastErr, a confirmed change replaces the profile's device list.
  void unlinkDevice(const std::string& text, const std::string& deviceId);
  void renameDevice(const std::string& text, const std::string& deviceId, const std::string& label);
  Result<PairCodeResp> startPairing();
  // On "linked", saves the subscription the service sent and refreshes the profile first.
  Result<PairPollOutcome> pollPairing(const std::string& code);
  // Runs the diagnostics and, with `upload`, sends the report to the service.
  DiagOutcome runDiagnostics(bool upload);
  // The exit address and the reachability probes, as "/api/check-ip" replies them.
  OrderedJson checkExitAddress();
  // Start-up: downloads the routing presets in the background into the state's `presets`.
  void startPresetsTask();

 private:
  const AppContext ctx_;
  ConnectionFlow& connection_;
};

}  // namespace quillnet
