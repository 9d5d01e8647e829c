#pragma once
// The running proxy core's own local HTTP API: sing-box's clash API (server switch without
// a restart, closing connections, traffic totals) and Xray's metrics endpoint (traffic
// totals per outbound). Plain HTTP to 127.0.0.1 on the controller port the configuration
// builders assign; the product always uses kCoreControlPort, tests pass a port of their own.
//
// No locks are held here: any thread may call these at any time.

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "core/local_ports.h"
#include "util/error.h"

namespace quillnet {

// Total time allowed for one traffic sample, and for a switch or a close request.
inline constexpr std::chrono::milliseconds kCoreStatsTimeout{1500};
inline constexpr std::chrono::milliseconds kCoreSwitchTimeout{2000};
// Replies of the core's API are cut here; a cut reply fails to decode.
inline constexpr size_t kCoreReplyMaxBytes = size_t{8} << 20;

// Asks the running sing-box core to make `serverTag` the choice of selector `selectorTag`.
// True when the core accepted (status 2xx). An empty server tag sends nothing and fails;
// a transport error, a time-out or any other status fails.
bool clashSwitchProxy(std::string_view selectorTag, std::string_view serverTag,
                      int port = kCoreControlPort);

// Asks the sing-box core to close all open connections so that they reopen through the
// newly selected server. Every error and status is ignored.
void clashCloseConnections(int port = kCoreControlPort);

struct CoreTotals {
  int64_t up = 0;       // bytes sent since the core started
  int64_t down = 0;     // bytes received since the core started
  int64_t blocked = 0;  // sing-box: distinct blocked connections seen; Xray: "block" bytes

  bool operator==(const CoreTotals&) const = default;
};

// Reads the core's traffic totals. `core` "xray" reads Xray's "/debug/vars" (all outbounds
// but "direct" and "block" summed; "block" gives the blocked bytes); any other name reads
// sing-box's "/connections", adding the IDs of blocked connections to `seenBlocked` when
// it is given (blocked is then its size, else 0). The reply is decoded whatever its status.
// Errors: the transport error, or the decoding error of the reply.
Result<CoreTotals> readCoreTotals(std::string_view core, std::set<std::string>* seenBlocked,
                                  int port = kCoreControlPort);

}  // namespace quillnet
