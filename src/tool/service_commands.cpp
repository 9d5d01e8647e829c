// Subcommands that talk to the service or inspect how the client would.
#include <nlohmann/json.hpp>

#include "app/identity.h"
#include "core/token.h"
#include "service/profile.h"
#include "tool/tool_context.h"
#include "util/json.h"

namespace quillnet::tool {

namespace {

// An absent DEFAULT_BASE is passed as an empty string, and the settings' default API base is
// always passed as the third argument.
Result<std::string> parseTokenCmd(const Context& ctx, const std::vector<std::string>& args) {
  if (args.empty() || args.size() > 2) return fail("usage: parse-token TEXT [DEFAULT_BASE]");
  ParsedToken t =
      ParseToken(args[0], args.size() > 1 ? args[1] : std::string(), ctx.settings.defaultApiBase());
  OrderedJson o = {{"base", t.base}, {"token", t.token}};
  return encodeReply(o);
}

// Without an argument the preferred base is empty, and the list shows the candidates the data
// directory and settings give on their own.
Result<std::string> endpointsCmd(const Context& ctx, const std::vector<std::string>& args) {
  if (args.size() > 1) return fail("usage: endpoints [PREFERRED_BASE]");
  auto list = candidateEndpoints(ctx.dataDir, args.empty() ? std::string() : args[0],
                                 ServiceEndpoints::fromSettings(ctx.settings));
  return encodeReply(Json(list));
}

Result<std::string> profileCmd(const Context& ctx, const std::vector<std::string>& args) {
  std::string text;
  bool family = false, adblock = false, haveText = false;
  // Flags may come before or after the text, and repeating a flag changes nothing. A second
  // non-flag argument prints the usage.
  for (const auto& a : args) {
    if (a == "--family-safe") {
      family = true;
    } else if (a == "--adblock") {
      adblock = true;
    } else if (!haveText) {
      text = a;
      haveText = true;
    } else {
      return fail("usage: profile TEXT [--family-safe] [--adblock]");
    }
  }
  if (!haveText) return fail("usage: profile TEXT [--family-safe] [--adblock]");
  std::string base = ctx.settings.defaultApiBase();
  ParsedToken t = ParseToken(text, base, base);
  // The device id comes from the data directory and is passed to the profile fetch along with both
  // filter flags.
  std::string hwid = loadOrCreateHWID(ctx.dataDir);
  ServiceClient client(ctx.settings);
  ProfileFetch r = fetchAppConfigOpts(client, ctx.dataDir, t.base, t.token, hwid, family, adblock);
  // All three keys are always present: an empty string when there is no error, and null when no
  // profile came back. The output's shape therefore does not depend on the outcome.
  OrderedJson o = OrderedJson::object();
  o["status"] = r.status;
  o["error"] = r.error ? r.error->message() : std::string();
  o["profile"] = r.profile ? encodeAppConfig(*r.profile) : OrderedJson(nullptr);
  return encodeReply(o);
}

}  // namespace

void addServiceCommands(std::map<std::string, CommandInfo>& table) {
  table["parse-token"] = {"parse-token TEXT [DEFAULT_BASE]", parseTokenCmd};
  table["endpoints"] = {"endpoints [PREFERRED_BASE]", endpointsCmd};
  table["profile"] = {"profile TEXT [--family-safe] [--adblock]", profileCmd};
}

}  // namespace quillnet::tool
