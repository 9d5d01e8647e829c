#pragma once
// The small "a desktop client runs" report to the service. Fire and forget: nothing is
// returned or reported.

#include <cstdint>
#include <stop_token>
#include <string>

#include "service/service_client.h"

namespace quillnet {

struct DesktopPing {
  int64_t userId = 0;
  std::string core;
  std::string lang;
  std::string err;
  std::string net;   // "wifi" or "ethernet"
  std::string node;  // selected server tag
};

// The query of the ping, keys in byte order.
std::string desktopPingQuery(const DesktopPing& ping);

// Sends the ping over the candidates for `preferredBase`, stopping at the first 200.
// A user id below 1 sends nothing.
void sendDesktopPing(const ServiceClient& client, const std::string& dataDir,
                     const std::string& preferredBase, const DesktopPing& ping,
                     std::stop_token stop = {});

}  // namespace quillnet
