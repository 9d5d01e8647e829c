// Subcommands that show what the client would hand to a core for a saved profile.
#include <nlohmann/json.hpp>

#include "core/app_config.h"
#include "core/connection_plan.h"
#include "core/saved_state.h"
#include "core/server_catalogue.h"
#include "core/singbox_config.h"
#include "core/xray_config.h"
#include "tool/tool_context.h"
#include "util/core_names.h"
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

// A saved settings file in the program's own form ("state.json").
Result<savedState> readSavedState(const std::string& path) {
  auto text = readFile(path);
  if (!text) return fail(text.error().wrap("read " + path));
  if (auto doc = parseJson(*text); !doc || !doc->is_object()) {
    return fail(path + ": not a JSON object");
  }
  return decodeSavedState(*text);
}

// The builders' options as an options file names them: the builder's own fields, everything
// not named off, the ports as the program uses them. Only the options of the plan are set.
ConnectionPlan planFromOptions(const Context& ctx, const Json& o) {
  ConnectionPlan plan;
  SingboxBuildOptions& sb = plan.singbox;
  sb = singboxOptionsTemplate();
  sb.DNSResolvers = ctx.settings.resolvers;
  readInt(o, "proxy_port", sb.ProxyPort);
  readInt(o, "clash_api_port", sb.ClashAPIPort);
  readBool(o, "tun_mode", sb.TunMode);
  readString(o, "tun_interface", sb.TunInterface);
  readBool(o, "fake_dns", sb.FakeDNS);
  readBool(o, "strict_route", sb.StrictRoute);
  readBool(o, "lan_bypass", sb.LanBypass);
  readBool(o, "prefer_stealth", sb.PreferStealth);
  readBool(o, "smart_multi_region", sb.SmartMultiRegion);
  readBool(o, "block_gambling", sb.BlockGambling);
  readBool(o, "safe_search", sb.SafeSearch);
  readString(o, "selected_server", sb.SelectedServer);
  readString(o, "split_mode", sb.SplitMode);
  readStringList(o, "excluded_apps", sb.ExcludedApps);
  readStringList(o, "split_domains", sb.SplitDomains);
  readStringList(o, "split_presets", sb.SplitPresets);
  readBool(o, "ru_bypass", sb.RuBypass);

  XrayBuildOptions& x = plan.xray;
  x.ProxyPort = kProxyPort;
  x.MetricsPort = kCoreControlPort;
  x.ObservatoryURL = ctx.settings.observatoryUrl;
  readInt(o, "proxy_port", x.ProxyPort);
  readString(o, "selected_server", x.SelectedServer);
  readStringList(o, "split_domains", x.SplitDomains);
  readStringList(o, "split_presets", x.SplitPresets);
  readString(o, "split_mode", x.SplitMode);
  readBool(o, "ru_bypass", x.RuBypass);
  readInt(o, "metrics_port", x.MetricsPort);
  readBool(o, "padding", x.Padding);
  return plan;
}

// The configuration of `core` for a saved profile. With an options file, the options as it
// names them; with "--state", a saved settings file planned exactly as a connect plans it,
// and the configuration of the plan's first attempt with that core (for sing-box: TUN as
// saved when sing-box is the core in use, off when it is Xray's fallback).
Result<std::string> configCmd(const Context& ctx, const std::vector<std::string>& args,
                              const std::string& core) {
  const bool withState = args.size() == 3 && args[1] == "--state";
  const bool withOptions = args.size() == 2 && args[1] != "--state";
  if (args.size() != 1 && !withOptions && !withState) {
    return fail("usage: " + core + "-config PROFILE_FILE [OPTIONS_FILE | --state STATE_FILE]");
  }
  auto profile = readProfile(args[0]);
  if (!profile) return fail(profile.error());
  if (withState) {
    auto saved = readSavedState(args[2]);
    if (!saved) return fail(saved.error());
    const ConnectionPlan plan = planConnection(*saved, *profile, ctx.settings);
    for (const CoreAttempt& attempt : plan.attempts) {
      if (attempt.core == core) return buildAttemptConfig(plan, attempt, *profile);
    }
    // Not among the attempts (Xray while sing-box is in use): what it would get if chosen.
    return buildAttemptConfig(plan, {core, false}, *profile);
  }
  Json options = Json::object();
  if (withOptions) {
    auto text = readFile(args[1]);
    if (!text) return fail(text.error().wrap("read " + args[1]));
    auto doc = parseJson(*text);
    if (!doc || !doc->is_object()) return fail(args[1] + ": not a JSON object");
    options = std::move(*doc);
  }
  const ConnectionPlan plan = planFromOptions(ctx, options);
  return buildAttemptConfig(plan, {core, core == kSingboxCore && plan.singbox.TunMode}, *profile);
}

Result<std::string> singboxConfigCmd(const Context& ctx, const std::vector<std::string>& args) {
  return configCmd(ctx, args, std::string(kSingboxCore));
}

Result<std::string> xrayConfigCmd(const Context& ctx, const std::vector<std::string>& args) {
  return configCmd(ctx, args, std::string(kXrayCore));
}

const char* afterName(CoreAttempt::After after) {
  switch (after) {
    case CoreAttempt::After::kNothing:
      return "first";
    case CoreAttempt::After::kAnyFailure:
      return "after_any_failure";
    case CoreAttempt::After::kTunRefused:
      return "after_tun_refused";
  }
  return "";
}

// What a connect would try with a saved profile and saved settings, in order.
Result<std::string> planCmd(const Context& ctx, const std::vector<std::string>& args) {
  if (args.empty() || args.size() > 2) return fail("usage: plan PROFILE_FILE [STATE_FILE]");
  auto profile = readProfile(args[0]);
  if (!profile) return fail(profile.error());
  savedState saved;
  if (args.size() == 2) {
    auto read = readSavedState(args[1]);
    if (!read) return fail(read.error());
    saved = std::move(*read);
  }
  const ConnectionPlan plan = planConnection(saved, *profile, ctx.settings);
  OrderedJson attempts = OrderedJson::array();
  for (const CoreAttempt& a : plan.attempts) {
    OrderedJson entry = OrderedJson::object();
    entry["core"] = a.core;
    entry["tun"] = a.tun;
    entry["when"] = afterName(a.after);
    attempts.push_back(std::move(entry));
  }
  OrderedJson out = OrderedJson::object();
  out["core"] = plan.core;
  out["proxy_port"] = plan.proxyPort;
  out["attempts"] = std::move(attempts);
  return encodeReply(out);
}

Result<std::string> serversCmd(const Context&, const std::vector<std::string>& args) {
  std::string core(kSingboxCore);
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
  table["singbox-config"] = {"singbox-config PROFILE_FILE [OPTIONS_FILE | --state STATE_FILE]",
                             singboxConfigCmd};
  table["xray-config"] = {"xray-config PROFILE_FILE [OPTIONS_FILE | --state STATE_FILE]",
                          xrayConfigCmd};
  table["plan"] = {"plan PROFILE_FILE [STATE_FILE]", planCmd};
  table["servers"] = {"servers PROFILE_FILE [--core singbox|xray]", serversCmd};
}

}  // namespace quillnet::tool
