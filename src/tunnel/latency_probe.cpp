#include "tunnel/latency_probe.h"

#include <algorithm>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "util/socket.h"

namespace quillnet {

namespace {

bool overUdp(std::string_view type) {
  return type == "hysteria2" || type == "hysteria" || type == "tuic";
}

// "host:port", with an IPv6 literal in brackets.
std::string addressOf(const ServerNode& s) {
  const std::string port = std::to_string(s.Port);
  if (s.Host.find(':') != std::string::npos) return "[" + s.Host + "]:" + port;
  return s.Host + ":" + port;
}

int64_t probe(const std::string& host, int64_t port, std::chrono::milliseconds timeout) {
  if (port <= 0 || port > 65535) return kLatencyUnreachable;
  const auto start = std::chrono::steady_clock::now();
  auto connected = connectTcp(host, static_cast<int>(port), timeout);
  if (!connected) return kLatencyUnreachable;
  const auto elapsed = std::chrono::steady_clock::now() - start;
  closeSocket(*connected);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return std::max<int64_t>(ms, 1);
}

// What the probes of one call share: the results by tag, and by address those probes
// that have finished.
struct ProbeTable {
  std::mutex mutex;
  std::map<std::string, int64_t> byTag;
  std::map<std::string, int64_t> byAddress;

  void run(const ServerNode& server, std::chrono::milliseconds timeout) {
    const std::string address = addressOf(server);
    {
      std::lock_guard lock(mutex);
      if (auto it = byAddress.find(address); it != byAddress.end()) {
        byTag[server.Tag] = it->second;
        return;
      }
    }
    // No lock while dialling: the probes run side by side.
    const int64_t value = probe(server.Host, server.Port, timeout);
    std::lock_guard lock(mutex);
    byTag[server.Tag] = value;
    byAddress[address] = value;
  }
};

}  // namespace

std::map<std::string, int64_t> pingServers(const std::vector<ServerNode>& servers,
                                           std::chrono::milliseconds connectTimeout) {
  ProbeTable table;
  std::vector<std::thread> threads;
  std::vector<const ServerNode*> leftOver;
  for (const auto& server : servers) {
    if (server.IsAuto || server.Host.empty() || server.Port == 0) continue;
    if (overUdp(server.Type)) {
      std::lock_guard lock(table.mutex);
      table.byTag[server.Tag] = kLatencyNotMeasurable;
      continue;
    }
    try {
      threads.emplace_back(
          [&table, &server, connectTimeout] { table.run(server, connectTimeout); });
    } catch (const std::system_error&) {
      // Out of threads: this one is probed by the caller once the others are under way.
      leftOver.push_back(&server);
    }
  }
  for (const ServerNode* server : leftOver) table.run(*server, connectTimeout);
  for (auto& t : threads) t.join();
  return std::move(table.byTag);
}

}  // namespace quillnet
