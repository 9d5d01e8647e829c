#pragma once
// Name resolution through the system resolver, on its own or with a deadline that a caller
// can rely on even when the resolver hangs.

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "util/error.h"

namespace quillnet {

// The distinct addresses `host` resolves to (IPv4 and IPv6, as text), in the resolver's
// order. Blocks for as long as the system resolver takes. Errors: ErrorKind::kNetwork,
// "lookup HOST: REASON".
Result<std::vector<std::string>> lookupHost(const std::string& host);

using HostLookup = std::function<Result<std::vector<std::string>>(const std::string& host)>;

// Runs `lookup` (lookupHost when empty) on a thread of its own and waits until it answers,
// `deadline` passes (ErrorKind::kTimeout, "lookup HOST: i/o timeout") or `stop` is asked to
// stop (ErrorKind::kCanceled). A system lookup cannot be interrupted: when the wait gives
// up, the thread is left to finish by itself, holding only its own copies, so nothing the
// caller owns has to outlive the call.
Result<std::vector<std::string>> lookupHostUntil(const std::string& host,
                                                 std::chrono::steady_clock::time_point deadline,
                                                 std::stop_token stop = {}, HostLookup lookup = {});

}  // namespace quillnet
