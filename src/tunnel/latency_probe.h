#pragma once
// How long a TCP connection to each server takes, for the latency figures of the server
// list. It measures the way to the server's port only, not the tunnel protocol.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/server_catalogue.h"

namespace quillnet {

// The value of a server whose protocol runs over UDP (Hysteria, TUIC): a TCP probe would
// say nothing about it, so none is made.
inline constexpr int64_t kLatencyNotMeasurable = -2;
// The value of a server that could not be reached within the time-out.
inline constexpr int64_t kLatencyUnreachable = -1;

// Probes every server at once, one thread each, and returns when all have finished: by
// tag, the milliseconds a TCP connection took (name resolution included, at least 1),
// kLatencyUnreachable or kLatencyNotMeasurable. Automatic selectors and servers without a
// host or port get no entry. Servers sharing an address share a probe that has already
// finished instead of dialling again.
std::map<std::string, int64_t> pingServers(const std::vector<ServerNode>& servers,
                                           std::chrono::milliseconds connectTimeout);

}  // namespace quillnet
