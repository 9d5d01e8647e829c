// Subcommands about the proxy cores.
#include <nlohmann/json.hpp>

#include "service/service_client.h"
#include "tool/tool_context.h"
#include "tunnel/provisioning.h"
#include "util/core_names.h"
#include "util/files.h"
#include "util/json.h"

namespace quillnet::tool {

namespace {

constexpr const char* kEnsureCoreUsage = "ensure-core singbox|xray";

// Finds or installs the core exactly as a connect would, and prints where it is.
Result<std::string> ensureCoreCmd(const Context& ctx, const std::vector<std::string>& args) {
  if (args.size() != 1 || (args[0] != kSingboxCore && args[0] != kXrayCore)) {
    return fail(std::string("usage: ") + kEnsureCoreUsage);
  }
  const ServiceClient service(ctx.settings);
  const ProvisionContext pc{service, ctx.settings, ctx.dataDir, executableDir()};
  auto path = ensureCoreBinary(pc, args[0]);
  if (!path) return fail(path.error());
  OrderedJson o = {{"path", *path}};
  return encodeReply(o);
}

}  // namespace

void addCoreCommands(std::map<std::string, CommandInfo>& table) {
  table["ensure-core"] = {kEnsureCoreUsage, ensureCoreCmd};
}

}  // namespace quillnet::tool
