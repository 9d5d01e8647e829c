#include "tunnel/latency_probe.h"

#include <algorithm>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "core/diagnostics.h"
#include "util/socket.h"

namespace quillnet {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

bool overUdp(std::string_view type) {
  return type == "hysteria2" || type == "hysteria" || type == "tuic";
}

// "host:port", with an IPv6 literal in brackets.
std::string addressOf(const ServerNode& s) {
  const std::string port = std::to_string(s.Port);
  if (s.Host.find(':') != std::string::npos) return "[" + s.Host + "]:" + port;
  return s.Host + ":" + port;
}

milliseconds millisUntil(Clock::time_point deadline) {
  return std::max(milliseconds(0), std::chrono::ceil<milliseconds>(deadline - Clock::now()));
}

// Connects to the server once, all by `deadline`: a host name is looked up first with
// that deadline, since a resolver that does not answer would otherwise hold the probe for
// as long as the system lets it.
int64_t probe(const ServerNode& server, Clock::time_point deadline, const HostLookup& lookup) {
  if (server.Port <= 0 || server.Port > 65535) return kLatencyUnreachable;
  const int port = static_cast<int>(server.Port);
  const auto start = Clock::now();
  std::vector<std::string> addresses{server.Host};
  if (!isIpLiteral(server.Host)) {
    auto found = lookupHostUntil(server.Host, deadline, {}, lookup);
    if (!found) return kLatencyUnreachable;
    addresses = std::move(*found);
  }
  for (const std::string& address : addresses) {
    const milliseconds left = millisUntil(deadline);
    if (left.count() == 0) break;
    auto connected = connectTcp(address, port, left);
    if (!connected) continue;
    const auto elapsed = Clock::now() - start;
    closeSocket(*connected);
    return std::max<int64_t>(std::chrono::duration_cast<milliseconds>(elapsed).count(), 1);
  }
  return kLatencyUnreachable;
}

// What the probes of one call share: the servers still to probe, the results by tag, and
// by address those probes that have finished.
struct ProbeTable {
  ProbeTable(const std::vector<const ServerNode*>& queueIn, Clock::time_point deadlineIn,
             const HostLookup& lookupIn, std::map<std::string, int64_t> firstResults)
      : queue(queueIn), deadline(deadlineIn), lookup(lookupIn), byTag(std::move(firstResults)) {}

  const std::vector<const ServerNode*>& queue;
  Clock::time_point deadline;
  const HostLookup& lookup;

  std::mutex mutex;
  size_t next = 0;
  std::map<std::string, int64_t> byTag;
  std::map<std::string, int64_t> byAddress;

  // Takes servers off the queue until none is left. Past the deadline the rest are
  // unreachable without a dial.
  void work() {
    for (;;) {
      const ServerNode* server = nullptr;
      {
        std::lock_guard lock(mutex);
        if (next == queue.size()) return;
        server = queue[next++];
      }
      run(*server);
    }
  }

  void run(const ServerNode& server) {
    const std::string address = addressOf(server);
    {
      std::lock_guard lock(mutex);
      if (auto it = byAddress.find(address); it != byAddress.end()) {
        byTag[server.Tag] = it->second;
        return;
      }
      if (Clock::now() >= deadline) {
        byTag[server.Tag] = kLatencyUnreachable;
        return;
      }
    }
    // No lock while dialling: the probes run side by side.
    const int64_t value = probe(server, deadline, lookup);
    std::lock_guard lock(mutex);
    byTag[server.Tag] = value;
    byAddress[address] = value;
  }
};

}  // namespace

std::map<std::string, int64_t> pingServers(const std::vector<ServerNode>& servers,
                                           const PingOptions& options) {
  std::vector<const ServerNode*> queue;
  std::map<std::string, int64_t> udp;
  for (const auto& server : servers) {
    if (server.IsAuto || server.Host.empty() || server.Port == 0) continue;
    if (overUdp(server.Type)) {
      udp[server.Tag] = kLatencyNotMeasurable;
    } else {
      queue.push_back(&server);
    }
  }
  ProbeTable table(queue, Clock::now() + options.timeout, options.lookup, std::move(udp));
  const size_t workers = std::min(std::max<size_t>(options.maxConcurrent, 1), queue.size());
  std::vector<std::thread> threads;
  threads.reserve(workers);
  // This thread is one of the workers; the others are extra.
  for (size_t i = 1; i < workers; ++i) {
    try {
      threads.emplace_back([&table] { table.work(); });
    } catch (const std::system_error&) {
      break;  // out of threads: fewer workers share the queue
    }
  }
  table.work();
  for (auto& t : threads) t.join();
  return std::move(table.byTag);
}

std::map<std::string, int64_t> pingServers(const std::vector<ServerNode>& servers,
                                           std::chrono::milliseconds timeout) {
  PingOptions options;
  options.timeout = timeout;
  return pingServers(servers, options);
}

}  // namespace quillnet
