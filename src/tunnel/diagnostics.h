#pragma once
// Connection diagnostics: five checks in a fixed order, from resolving the service's name
// to a real request through the tunnel. No step stops the run; each records what it found.

#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

#include "core/diagnostics.h"
#include "util/resolve.h"

namespace quillnet {

struct DiagOptions {
  // Resolved when the first base gives no name: the default API base's host.
  std::string defaultHost;
  // The plain-HTTP address that answers 204, for the "e2e" step.
  std::string probeUrl;
  // Extra trusted certificates for the "mirror" requests (empty: the system's only).
  std::string caFile;
  // One deadline for the name lookup and the API requests of steps 1 and 2 together.
  std::chrono::milliseconds lookupAndMirrorDeadline{12000};
  std::chrono::milliseconds mirrorTimeout{5000};  // each API request
  std::chrono::milliseconds tcpTimeout{4000};
  std::chrono::milliseconds coreTimeout{2000};
  std::chrono::milliseconds e2eTimeout{5000};
  HostLookup lookup;  // empty: the system resolver
  // Asked to stop (the program is shutting down): the steps left end at once, failed.
  std::stop_token stop;
};

// Runs the five steps against `bases` (the candidate service bases, may be empty), the core's
// local proxy port and whether a core runs. Never fails.
DiagReport RunDiagnostics(const std::vector<std::string>& bases, int proxyPort, bool running,
                          const DiagOptions& options);

}  // namespace quillnet
