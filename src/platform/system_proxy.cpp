/*
 * Switches off a system proxy still naming our own loopback port from an earlier run, and logs
 * when that fails.
 */
#include "platform/system_proxy.h"

#include "util/log.h"

namespace quillnet {

bool clearLeftoverProxy(SystemProxy& proxy, int ourPort) {
  auto server = proxy.activeServer();
  // Only the exact text matches: for port 8080, "localhost:8080" or another port stays on.
  if (!server || *server != "127.0.0.1:" + std::to_string(ourPort)) return false;
  if (auto st = proxy.disable(); !st) {
    logLine("Failed to switch off the system proxy left by an earlier run: " +
            st.error().message());
    return false;
  }
  return true;
}

}  // namespace quillnet
