#include "core/saved_state.h"

#include <nlohmann/json.hpp>

#include "util/json.h"

namespace quillnet {

std::string encodeSavedState(const savedState& s) {
  OrderedJson o = OrderedJson::object();
  auto text = [&](const char* key, const std::string& v, bool omitEmpty) {
    if (!omitEmpty || !v.empty()) o[key] = v;
  };
  auto flag = [&](const char* key, bool v, bool omitEmpty) {
    if (!omitEmpty || v) o[key] = v;
  };
  auto list = [&](const char* key, const std::vector<std::string>& v) {
    if (!v.empty()) o[key] = v;
  };
  text("token", s.Token, false);
  flag("family_safe", s.FamilySafe, false);
  flag("adblock", s.AdBlock, false);
  flag("no_ru_bypass", s.NoRuBypass, true);
  text("selected_server", s.SelectedServer, true);
  text("core", s.Core, true);
  text("split_mode", s.SplitMode, true);
  list("excluded_apps", s.ExcludedApps);
  list("split_domains", s.SplitDomains);
  if (s.SplitPresets) list("split_presets", *s.SplitPresets);
  flag("tun_mode", s.TunMode, true);
  flag("kill_switch", s.KillSwitch, true);
  flag("fake_dns", s.FakeDNS, true);
  flag("no_lan_bypass", s.NoLanBypass, true);
  flag("no_auto_heal", s.NoAutoHeal, true);
  flag("stealth_mode", s.StealthMode, true);
  flag("traffic_padding", s.TrafficPadding, true);
  flag("no_smart_multiregion", s.NoSmartMultiRegion, true);
  flag("block_gambling", s.BlockGambling, true);
  flag("safe_search", s.SafeSearch, true);
  text("update_channel", s.UpdateChannel, true);
  if (!s.PreferredByNet.empty()) {
    OrderedJson m = OrderedJson::object();
    for (const auto& [k, v] : s.PreferredByNet) m[k] = v;  // std::map: ascending keys
    o["preferred_by_net"] = std::move(m);
  }
  list("trusted_wifi", s.TrustedWiFi);
  flag("auto_connect_untrusted", s.AutoConnectUntrusted, true);
  text("lang", s.Lang, true);
  flag("no_auto_update", s.NoAutoUpdate, true);
  return encodeIndented(o);
}

savedState decodeSavedState(std::string_view text) {
  return tryDecodeSavedState(text).value_or(savedState{});
}

std::optional<savedState> tryDecodeSavedState(std::string_view text) {
  savedState s;
  auto parsed = parseJson(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& d = *parsed;
  readString(d, "token", s.Token);
  readBool(d, "family_safe", s.FamilySafe);
  readBool(d, "adblock", s.AdBlock);
  readBool(d, "no_ru_bypass", s.NoRuBypass);
  readString(d, "selected_server", s.SelectedServer);
  readString(d, "core", s.Core);
  readString(d, "split_mode", s.SplitMode);
  readStringList(d, "excluded_apps", s.ExcludedApps);
  readStringList(d, "split_domains", s.SplitDomains);
  std::vector<std::string> presets;
  if (readStringList(d, "split_presets", presets) && !presets.empty()) s.SplitPresets = presets;
  readBool(d, "tun_mode", s.TunMode);
  readBool(d, "kill_switch", s.KillSwitch);
  readBool(d, "fake_dns", s.FakeDNS);
  readBool(d, "no_lan_bypass", s.NoLanBypass);
  readBool(d, "no_auto_heal", s.NoAutoHeal);
  readBool(d, "stealth_mode", s.StealthMode);
  readBool(d, "traffic_padding", s.TrafficPadding);
  readBool(d, "no_smart_multiregion", s.NoSmartMultiRegion);
  readBool(d, "block_gambling", s.BlockGambling);
  readBool(d, "safe_search", s.SafeSearch);
  readString(d, "update_channel", s.UpdateChannel);
  readStringMap(d, "preferred_by_net", s.PreferredByNet);
  readStringList(d, "trusted_wifi", s.TrustedWiFi);
  readBool(d, "auto_connect_untrusted", s.AutoConnectUntrusted);
  readString(d, "lang", s.Lang);
  readBool(d, "no_auto_update", s.NoAutoUpdate);
  return s;
}

}  // namespace quillnet
