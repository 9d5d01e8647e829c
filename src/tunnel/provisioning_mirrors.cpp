#include "tunnel/provisioning_mirrors.h"

#include <utility>

#include "service/cascade.h"

namespace quillnet {

Result<std::string> fetchAssetFromMirrors(const ProvisionContext& ctx,
                                          std::string_view archiveName) {
  const std::string path = "/download/core/" + std::string(archiveName);
  const std::string userAgent = std::string(kAppName) + "/" + std::string(kAppVersion);
  RequestBuilder build = [&](const std::string& b) -> Result<HttpRequest> {
    auto url = joinServiceUrl(b, path);
    if (!url) return fail(url.error());
    HttpRequest req;
    req.url = std::move(*url);
    req.headers = {{"User-Agent", userAgent}};
    req.maxBodyBytes = kCoreDownloadMaxBytes;
    req.stop = ctx.stop;
    return req;
  };
  // A body cut short of a real core is refused like an error status.
  ReplyVerdict verdict = [](const HttpResponse& reply) {
    return reply.status == 200 && reply.body.size() >= kMinCoreBytes ? CascadeStep::kTake
                                                                     : CascadeStep::kNext;
  };
  CascadeOptions options;
  options.download = true;
  options.nameBaseInRefusals = true;
  options.whenNothingSent = Error("нет доступных зеркал", ErrorKind::kNotFound);
  auto reply = walkCascade(ctx.service, ctx.dataDir, ctx.service.endpoints().defaultApiBase(),
                           build, verdict, options);
  if (!reply) return fail(reply.error());
  return std::move(reply->body);
}

}  // namespace quillnet
