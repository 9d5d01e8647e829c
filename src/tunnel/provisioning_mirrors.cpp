/*
 * Builds the mirror request for one core archive, with the body bounded between the core minimum
 * and the download cap, and hands it to the shared mirror chain.
 */
#include "tunnel/provisioning_mirrors.h"

#include "service/mirrors.h"

namespace quillnet {

Result<std::string> fetchAssetFromMirrors(const ProvisionContext& ctx,
                                          std::string_view archiveName) {
  MirrorFetch fetch;
  fetch.path = "/download/core/" + std::string(archiveName);
  fetch.minBytes = kMinCoreBytes;
  fetch.maxBytes = kCoreDownloadMaxBytes;
  fetch.stop = ctx.stop;
  return fetchPathFromMirrors(ctx.service, ctx.dataDir, fetch);
}

}  // namespace quillnet
