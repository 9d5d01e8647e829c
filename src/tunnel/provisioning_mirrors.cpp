#include "tunnel/provisioning_mirrors.h"

#include <utility>

namespace quillnet {

Result<std::string> fetchAssetFromMirrors(const ProvisionContext& ctx,
                                          std::string_view archiveName) {
  Error last("нет доступных зеркал", ErrorKind::kNotFound);
  const std::string path = "/download/core/" + std::string(archiveName);
  const std::string userAgent = std::string(kAppName) + "/" + std::string(kAppVersion);
  const auto bases = ctx.service.candidates(ctx.dataDir, ctx.service.endpoints().defaultApiBase());
  for (const auto& base : bases) {
    bool formed = false;
    auto reply = ctx.service.doDownloadReq(base, [&](const std::string& b) -> Result<HttpRequest> {
      auto url = joinServiceUrl(b, path);
      if (!url) return fail(url.error());
      formed = true;
      HttpRequest req;
      req.url = std::move(*url);
      req.headers = {{"User-Agent", userAgent}};
      req.maxBodyBytes = kCoreDownloadMaxBytes;
      return req;
    });
    if (!reply) {
      // A base that does not even form a URL is skipped without a trace.
      if (formed) last = reply.error();
      continue;
    }
    if (reply->status == 200 && reply->body.size() >= kMinCoreBytes) {
      return std::move(reply->body);
    }
    last = Error(base + ": HTTP " + std::to_string(reply->status), ErrorKind::kHttpStatus);
  }
  return fail(std::move(last));
}

}  // namespace quillnet
