#pragma once
// The exit-address check: which address the service sees, and whether a few well-known
// services answer, through the core's local proxy or directly.

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "util/json.h"

namespace quillnet {

// What an address lookup that failed shows.
inline constexpr std::string_view kUnknownExitAddress = "—";
inline constexpr size_t kExitAddressReplyLimit = 4096;

struct probeRes {
  std::string name;       // "name"
  bool ok = false;        // "ok": a reply came with a status below 500
  int64_t latencyMs = 0;  // "latency_ms": until the reply or the failure
};

struct CheckIpResult {
  std::string ip;  // the exit address, or kUnknownExitAddress
  std::vector<probeRes> targets;
};

struct CheckIpOptions {
  // The service's "/api/ip" address.
  std::string ipUrl;
  // Probed at once, reported in this order: name and URL.
  std::vector<std::pair<std::string, std::string>> targets;
  // The core's local HTTP proxy port; 0 or less: directly.
  int proxyPort = 0;
  std::chrono::milliseconds timeout{5000};  // each request
  std::stop_token stop;
};

// Looks the exit address up (the body's "ip", whatever the reply's status), then sends a
// HEAD to every target at once and waits for them all.
CheckIpResult RunCheckIp(const CheckIpOptions& options);

OrderedJson toJson(const probeRes& probe);

}  // namespace quillnet
