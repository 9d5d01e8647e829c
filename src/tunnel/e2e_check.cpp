#include "tunnel/e2e_check.h"

#include "util/http_client.h"

namespace quillnet {

E2EResult CheckTunnelE2E(const std::string& probeUrl, int proxyPort,
                         std::chrono::milliseconds timeout, std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  HttpClientOptions options;
  options.timeout = timeout.count() > 0 ? timeout : std::chrono::milliseconds(5000);
  // Only the status matters; a 204 has no body and anything else need not be kept.
  options.maxBodyBytes = 4096;
  if (proxyPort > 0) {
    options.proxy = "http://127.0.0.1:" + std::to_string(proxyPort);
  } else {
    // Directly means directly: a proxy set in the environment would hide a dead tunnel.
    options.noProxy = true;
  }
  const HttpClient client(options);
  HttpRequest request;
  request.url = probeUrl;
  request.stop = std::move(stop);
  const auto start = Clock::now();
  auto reply = client.send(request);
  E2EResult result;
  result.elapsedMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  if (!reply) {
    result.detail = reply.error().message();
    return result;
  }
  result.ok = reply->status >= 200 && reply->status <= 399;
  result.detail = "HTTP " + std::to_string(reply->status);
  return result;
}

}  // namespace quillnet
