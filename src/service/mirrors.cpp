/*
 * Fetches one path from the service's own bases by handing walkCascade a GET builder and a
 * verdict, and returns the first accepted body. The download clients are used, and refusals name
 * the base that refused.
 */
#include "service/mirrors.h"

#include <utility>

#include "service/cascade.h"
#include "util/app_version.h"

namespace quillnet {

Result<std::string> fetchPathFromMirrors(const ServiceClient& service, const std::string& dataDir,
                                         const MirrorFetch& fetch) {
  const std::string userAgent = std::string(kAppName) + "/" + std::string(appVersion());
  // The lambdas capture by reference; this holds because walkCascade returns before this function
  // does.
  RequestBuilder build = [&](const std::string& b) -> Result<HttpRequest> {
    auto url = joinServiceUrl(b, fetch.path);
    if (!url) return fail(url.error());
    HttpRequest req;
    req.url = std::move(*url);
    req.headers = {{"User-Agent", userAgent}};
    req.maxBodyBytes = fetch.maxBytes;
    req.stop = fetch.stop;
    return req;
  };
  // A body cut short of a whole file is refused like an error status.
  ReplyVerdict verdict = [&](const HttpResponse& reply) {
    // With minBytes 0, any 200 is taken.
    return reply.status == 200 && reply.body.size() >= fetch.minBytes ? CascadeStep::kTake
                                                                      : CascadeStep::kNext;
  };
  CascadeOptions options;
  options.download = true;
  options.nameBaseInRefusals = true;
  options.whenNothingSent = Error("нет доступных зеркал", ErrorKind::kNotFound);
  auto reply =
      walkCascade(service, dataDir, service.endpoints().defaultApiBase(), build, verdict, options);
  if (!reply) return fail(reply.error());
  return std::move(reply->body);
}

}  // namespace quillnet
