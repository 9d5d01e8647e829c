// "diag": the connection diagnostics the page runs, from the command line.
#include <nlohmann/json.hpp>

#include "core/diagnostics.h"
#include "core/token.h"
#include "service/service_client.h"
#include "service/state_file.h"
#include "tool/tool_context.h"
#include "tunnel/diagnostics.h"
#include "util/json.h"

namespace quillnet::tool {

namespace {

constexpr const char* kDiagUsage = "diag [PROXY_PORT]";

Result<std::string> diagCmd(const Context& ctx, const std::vector<std::string>& args) {
  if (args.size() > 1) return fail(std::string("usage: ") + kDiagUsage);
  // A port names the local proxy of a core that runs; without one the core step reads idle
  // and the last step goes out directly.
  int port = 0;
  if (!args.empty()) {
    const std::string& a = args[0];
    if (a.empty() || a.size() > 5 || a.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(a) < 1 || std::stoi(a) > 65535) {
      return fail("diag: invalid proxy port \"" + a + "\"");
    }
    port = std::stoi(a);
  }
  const std::string defaultBase = ctx.settings.defaultApiBase();
  const savedState saved = loadStateFile(ctx.dataDir);
  const std::string base = ParseToken(saved.Token, defaultBase, defaultBase).base;
  const ServiceClient client(ctx.settings);
  DiagOptions options;
  if (auto u = parseBaseUrl(defaultBase)) options.defaultHost = u->host;
  options.probeUrl = ctx.settings.probeUrl;
  options.caFile = ctx.settings.caFile;
  DiagReport report = RunDiagnostics(client.candidates(ctx.dataDir, base), port, port > 0, options);
  return encodeReply(toJson(report));
}

}  // namespace

void addDiagCommands(std::map<std::string, CommandInfo>& table) {
  table["diag"] = {kDiagUsage, diagCmd};
}

}  // namespace quillnet::tool
