#pragma once
// The service's own download mirrors: every service base address in cascade order, path
// "/download/core/" + archive name, one attempt each.

#include <string>
#include <string_view>

#include "tunnel/provisioning.h"

namespace quillnet {

// The archive bytes from the first mirror that answers 200 with at least kMinCoreBytes
// (bodies are cut at kCoreDownloadMaxBytes). Otherwise the last failure: a transport
// error, "BASE: HTTP STATUS" with the base as listed, or "нет доступных зеркал" when no
// request could be formed at all. The fixed-IP backup is asked under its named form
// through the pinned download client.
Result<std::string> fetchAssetFromMirrors(const ProvisionContext& ctx,
                                          std::string_view archiveName);

}  // namespace quillnet
