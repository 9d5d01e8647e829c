#pragma once
// Whether traffic really leaves through the tunnel: one plain-HTTP request to a public
// address that answers 204, through the core's local proxy or directly (in TUN mode the
// direct way goes through the tunnel's interface).

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>

namespace quillnet {

struct E2EResult {
  bool ok = false;
  int64_t elapsedMs = 0;  // from just before the request to the reply or the failure
  std::string detail;     // "HTTP %d" with the reply's status, or the error's text
};

// GETs `probeUrl` through the HTTP proxy at 127.0.0.1:`proxyPort` (directly when the port
// is 0 or less), bounded by `timeout` as a whole (0 or less: 5 s). Passed when a reply with
// a status from 200 to 399 arrives. Asking `stop` to stop ends the request early (failed).
E2EResult CheckTunnelE2E(const std::string& probeUrl, int proxyPort,
                         std::chrono::milliseconds timeout, std::stop_token stop = {});

}  // namespace quillnet
