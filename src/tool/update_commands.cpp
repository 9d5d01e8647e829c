// Subcommands of the self-update.
#include <nlohmann/json.hpp>

#include "app/identity.h"
#include "core/settings_rules.h"
#include "core/token.h"
#include "service/update_check.h"
#include "tool/tool_context.h"
#include "util/json.h"

namespace quillnet::tool {

namespace {

constexpr const char* kCheckUsage = "check-update [--channel beta|stable] [TOKEN_OR_LINK]";

// What the program's update check would find: the preferred base comes from the
// subscription text when one is given, the device id is this machine's when the program
// has made one (none is made here: a look from outside leaves the data folder alone).
Result<std::string> checkUpdateCmd(const Context& ctx, const std::vector<std::string>& args) {
  std::string channel = "stable";
  std::string text;
  bool haveText = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--channel" && i + 1 < args.size()) {
      channel = normalizeChannel(args[++i]);
    } else if (!haveText && args[i].rfind("--", 0) != 0) {
      text = args[i];
      haveText = true;
    } else {
      return fail(std::string("usage: ") + kCheckUsage);
    }
  }
  const std::string base = ctx.settings.defaultApiBase();
  const ParsedToken parsed = ParseToken(text, base, base);
  ServiceClient client(ctx.settings);
  const UpdateInfo info =
      checkDesktopUpdateCh(client, ctx.dataDir, parsed.base.empty() ? base : parsed.base, channel,
                           loadHWID(ctx.dataDir));
  return encodeReply(encodeUpdateInfo(info));
}

}  // namespace

void addUpdateCommands(std::map<std::string, CommandInfo>& table) {
  table["check-update"] = {kCheckUsage, checkUpdateCmd};
}

}  // namespace quillnet::tool
