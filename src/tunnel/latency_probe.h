#pragma once
// How long a TCP connection to each server takes, for the latency figures of the server
// list. It measures the way to the server's port only, not the tunnel protocol.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/server_catalogue.h"
#include "util/resolve.h"

namespace quillnet {

// The value of a server whose protocol runs over UDP (Hysteria, TUIC): a TCP probe would
// say nothing about it, so none is made.
inline constexpr int64_t kLatencyNotMeasurable = -2;
// The value of a server that could not be reached within the time-out.
inline constexpr int64_t kLatencyUnreachable = -1;

// Probes at once at most. A profile may list thousands of servers; a thread each would
// cost more than the figures are worth, and this many keep a list of a thousand servers
// that answer within a tenth of a second well inside the page's limit.
inline constexpr size_t kMaxConcurrentProbes = 64;

struct PingOptions {
  // The whole call ends by then: name lookups and connects of every probe included. A
  // server whose probe has not finished by then, or was not begun, is unreachable.
  std::chrono::milliseconds timeout{2000};
  size_t maxConcurrent = kMaxConcurrentProbes;
  HostLookup lookup;  // empty: the system resolver
};

// Probes the servers, at most `maxConcurrent` at a time, and returns when all have
// finished: by tag, the milliseconds a TCP connection took (name resolution included, at
// least 1), kLatencyUnreachable or kLatencyNotMeasurable. Automatic selectors and servers
// without a host or port get no entry. Servers sharing an address share a probe that has
// already finished instead of dialling again.
std::map<std::string, int64_t> pingServers(const std::vector<ServerNode>& servers,
                                           const PingOptions& options);
std::map<std::string, int64_t> pingServers(const std::vector<ServerNode>& servers,
                                           std::chrono::milliseconds timeout);

}  // namespace quillnet
