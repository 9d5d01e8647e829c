/*
 * Picks the Xray or the sing-box provisioner by core name; any name other than kXrayCore gets
 * sing-box.
 */
#include "tunnel/provisioning.h"

#include "tunnel/provisioning_singbox.h"
#include "tunnel/provisioning_xray.h"
#include "util/core_names.h"

namespace quillnet {

Result<std::string> ensureCoreBinary(const ProvisionContext& ctx, std::string_view coreName) {
  if (coreName == kXrayCore) return ensureXrayBinary(ctx);
  return ensureSingBoxBinary(ctx);
}

}  // namespace quillnet
