// Subcommands that show what the client would hand to a core for a saved profile.
#include <nlohmann/json.hpp>

#include "core/app_config.h"
#include "core/server_catalogue.h"
#include "core/singbox_config.h"
#include "core/xray_config.h"
#include "tool/tool_context.h"
#include "util/files.h"

namespace quillnet::tool {

namespace {

Result<AppConfigResp> readProfile(const std::string& path) {
  auto text = readFile(path);
  if (!text) return fail(text.error().wrap("read " + path));
  AppConfigResp p;
  if (!decodeAppConfigStrict(*text, p)) return fail(path + ": not a JSON object");
  return p;
}

Result<Json> readOptions(const std::vector<std::string>& args, size_t index) {
  if (args.size() <= index) return Json::object();
  auto text = readFile(args[index]);
  if (!text) return fail(text.error().wrap("read " + args[index]));
  auto doc = parseJson(*text);
  if (!doc || !doc->is_object()) return fail(args[index] + ": not a JSON object");
  return *doc;
}

Result<std::string> singboxConfigCmd(const Context& ctx, const std::vector<std::string>& args) {
  if (args.empty() || args.size() > 2)
    return fail("usage: singbox-config PROFILE_FILE [OPTIONS_FILE]");
  auto profile = readProfile(args[0]);
  if (!profile) return fail(profile.error());
  auto o = readOptions(args, 1);
  if (!o) return fail(o.error());
  SingboxBuildOptions opt = singboxOptionsTemplate();
  opt.DNSResolvers = ctx.settings.resolvers;
  readInt(*o, "proxy_port", opt.ProxyPort);
  readInt(*o, "clash_api_port", opt.ClashAPIPort);
  readBool(*o, "tun_mode", opt.TunMode);
  readString(*o, "tun_interface", opt.TunInterface);
  readBool(*o, "fake_dns", opt.FakeDNS);
  readBool(*o, "strict_route", opt.StrictRoute);
  readBool(*o, "lan_bypass", opt.LanBypass);
  readBool(*o, "prefer_stealth", opt.PreferStealth);
  readBool(*o, "smart_multi_region", opt.SmartMultiRegion);
  readBool(*o, "block_gambling", opt.BlockGambling);
  readBool(*o, "safe_search", opt.SafeSearch);
  readString(*o, "selected_server", opt.SelectedServer);
  readString(*o, "split_mode", opt.SplitMode);
  readStringList(*o, "excluded_apps", opt.ExcludedApps);
  readStringList(*o, "split_domains", opt.SplitDomains);
  readStringList(*o, "split_presets", opt.SplitPresets);
  readBool(*o, "ru_bypass", opt.RuBypass);
  return BuildSingboxConfig(profile->SingboxConfig, opt);
}

Result<std::string> xrayConfigCmd(const Context& ctx, const std::vector<std::string>& args) {
  if (args.empty() || args.size() > 2)
    return fail("usage: xray-config PROFILE_FILE [OPTIONS_FILE]");
  auto profile = readProfile(args[0]);
  if (!profile) return fail(profile.error());
  auto o = readOptions(args, 1);
  if (!o) return fail(o.error());
  XrayBuildOptions opt;
  opt.ProxyPort = kProxyPort;
  opt.MetricsPort = kCoreControlPort;
  opt.ObservatoryURL = ctx.settings.observatoryUrl;
  readInt(*o, "proxy_port", opt.ProxyPort);
  readString(*o, "selected_server", opt.SelectedServer);
  readStringList(*o, "split_domains", opt.SplitDomains);
  readStringList(*o, "split_presets", opt.SplitPresets);
  readString(*o, "split_mode", opt.SplitMode);
  readBool(*o, "ru_bypass", opt.RuBypass);
  readInt(*o, "metrics_port", opt.MetricsPort);
  readBool(*o, "padding", opt.Padding);
  return BuildXrayConfigWithPadding(profile->XrayOutbounds, itemsOf(profile->XrayDirectDomains),
                                    opt);
}

Result<std::string> serversCmd(const Context&, const std::vector<std::string>& args) {
  std::string core = "singbox";
  std::string path;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--core" && i + 1 < args.size()) {
      core = args[++i];
    } else if (path.empty()) {
      path = args[i];
    } else {
      return fail("usage: servers PROFILE_FILE [--core singbox|xray]");
    }
  }
  if (path.empty()) return fail("usage: servers PROFILE_FILE [--core singbox|xray]");
  auto profile = readProfile(path);
  if (!profile) return fail(profile.error());
  OrderedJson out = OrderedJson::object();
  out["servers"] = toJson(serverList(&*profile, core));
  out["fingerprint"] = serverTags(&*profile);
  return encodeReply(out);
}

}  // namespace

void addConfigCommands(std::map<std::string, CommandInfo>& table) {
  table["singbox-config"] = {"singbox-config PROFILE_FILE [OPTIONS_FILE]", singboxConfigCmd};
  table["xray-config"] = {"xray-config PROFILE_FILE [OPTIONS_FILE]", xrayConfigCmd};
  table["servers"] = {"servers PROFILE_FILE [--core singbox|xray]", serversCmd};
}

}  // namespace quillnet::tool
