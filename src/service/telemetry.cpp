/*
 * Builds the query for a "client runs" ping and sends it to the service. sendDesktopPing puts
 * desktopPingQuery's output on the ping path, then hands walkCascade a request builder that it
 * calls for each candidate base until one answers 200.
 */
#include "service/telemetry.h"

#include "service/cascade.h"
#include "util/app_version.h"
#include "util/build_info.h"
#include "util/settings.h"

namespace quillnet {

std::string desktopPingQuery(const DesktopPing& ping) {
  std::vector<std::pair<std::string, std::string>> q = {
      {"uid", std::to_string(ping.userId)},
      {"v", std::string(appVersion())},
      {"p", std::string(kOsName)},
  };
  // Empty fields are left out of the query rather than sent as empty values, so a ping with no
  // error carries no err key at all.
  auto optional = [&](const char* key, const std::string& value) {
    if (!value.empty()) q.emplace_back(key, value);
  };
  optional("core", ping.core);
  optional("lang", ping.lang);
  optional("err", ping.err);
  optional("net", ping.net);
  optional("node", ping.node);
  return encodeQuery(q);
}

void sendDesktopPing(const ServiceClient& client, const std::string& dataDir,
                     const std::string& preferredBase, const DesktopPing& ping,
                     std::stop_token stop) {
  // Ids of zero or below send nothing, not even a request.
  if (ping.userId < 1) return;
  const std::string path = "/api/app/ping?" + desktopPingQuery(ping);
  // The stop token is copied into every request, so stopping aborts whichever base is being tried.
  RequestBuilder build = [&](const std::string& b) -> Result<HttpRequest> {
    auto url = joinServiceUrl(b, path);
    if (!url) return fail(url.error());
    HttpRequest r;
    r.url = *url;
    r.maxBodyBytes = 0;  // the reply body is not read
    r.stop = stop;
    return r;
  };
  // Fire and forget: a ping that no base took is not worth reporting.
  (void)walkCascade(client, dataDir, preferredBase, build, takeStatuses({200}));
}

}  // namespace quillnet
