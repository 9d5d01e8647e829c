/*
 * Reports the exit address an IP service sees and probes each target, through a core's local proxy
 * when a port is given. One HttpClient serves every request. The address is asked first; then each
 * target gets its own thread writing only its own slot of out.targets. The threads are joined
 * before the result returns.
 */
#include "tunnel/check_ip.h"

#include <string_view>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "util/http_client.h"

namespace quillnet {

namespace {

// A transport failure, a body that does not parse, or a missing or empty "ip" all give
// kUnknownExitAddress.
std::string exitAddress(const HttpClient& client, const CheckIpOptions& o) {
  HttpRequest request;
  request.url = o.ipUrl;
  request.maxBodyBytes = kExitAddressReplyLimit;
  request.stop = o.stop;
  auto reply = client.send(request);
  if (!reply) return std::string(kUnknownExitAddress);
  // An error status with a usable body still names the address.
  auto doc = parseJson(reply->body);
  std::string ip;
  if (!doc || !readString(*doc, "ip", ip) || ip.empty()) return std::string(kUnknownExitAddress);
  return ip;
}

probeRes probe(const HttpClient& client, const std::string& name, const std::string& url,
               std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  probeRes r;
  r.name = name;
  HttpRequest request;
  request.method = "HEAD";
  request.url = url;
  request.headers = {{"User-Agent", "Mozilla/5.0"}};
  request.maxBodyBytes = 0;
  request.stop = std::move(stop);
  const auto start = Clock::now();
  auto reply = client.send(request);
  r.latencyMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  // Only a transport failure or a status of 500 or above counts as down: a 403 or 404 still shows
  // the target was reached. Latency is recorded either way.
  r.ok = reply && reply->status < 500;
  return r;
}

}  // namespace

CheckIpResult RunCheckIp(const CheckIpOptions& o) {
  HttpClientOptions options;
  options.timeout = o.timeout;
  // With a core running every request goes through its local proxy; otherwise the
  // platform's ordinary way out.
  if (o.proxyPort > 0) options.proxy = "http://127.0.0.1:" + std::to_string(o.proxyPort);
  const HttpClient client(options);

  CheckIpResult out;
  out.ip = exitAddress(client, o);
  // Sized before any thread starts, so each thread writes its own index and the vector never
  // reallocates under them.
  out.targets.resize(o.targets.size());
  {
    std::vector<std::jthread> probes;
    probes.reserve(o.targets.size());
    for (size_t i = 0; i < o.targets.size(); ++i) {
      try {
        probes.emplace_back([&, i] {
          out.targets[i] = probe(client, o.targets[i].first, o.targets[i].second, o.stop);
        });
      } catch (const std::system_error&) {
        // No thread for this one: probe it here instead.
        out.targets[i] = probe(client, o.targets[i].first, o.targets[i].second, o.stop);
      }
    }
  }  // joins every probe
  return out;
}

OrderedJson toJson(const probeRes& probe) {
  OrderedJson o = OrderedJson::object();
  o["name"] = probe.name;
  o["ok"] = probe.ok;
  o["latency_ms"] = probe.latencyMs;
  return o;
}

}  // namespace quillnet
