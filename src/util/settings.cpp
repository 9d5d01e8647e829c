/*
 * Builds Settings from values compiled in through build macros and overlays a JSON override
 * document on them. mergeSettings works on a copy, reads each known key with the typed readers and
 * returns at the first wrong type, so the caller's settings are replaced only when the whole
 * document was accepted. When endpoints are overridden but main_site_host is not, the host is
 * derived from the third endpoint, as defaultSettings does when the compiled host is empty.
 */
#include "util/settings.h"

#include <nlohmann/json.hpp>

#include "build_settings.h"
#include "util/core_names.h"
#include "util/json.h"
#include "util/url.h"

namespace quillnet {
namespace {

// The host a base URL names, as written (an IPv6 literal in its brackets).
std::string hostOf(std::string_view url) {
  // A URL that splitUrl cannot split gives an empty host.
  const auto parts = splitUrl(url);
  return parts ? std::string(parts->writtenHost) : std::string();
}

// Each reader fails when the key is present with the wrong type, so a typo in an
// override file is reported instead of silently ignored.
Status takeString(const Json& doc, const char* key, std::string& out) {
  // An absent key is not an error and leaves `out` as it was.
  if (!doc.contains(key)) return {};
  if (!readString(doc, key, out)) return fail(std::string("\"") + key + "\" must be a string");
  return {};
}

Status takeStringMap(const Json& doc, const char* key, std::map<std::string, std::string>& out) {
  if (!doc.contains(key)) return {};
  // Reading into a separate map first means a malformed value leaves `out` untouched.
  std::map<std::string, std::string> m;
  if (!readStringMap(doc, key, m)) {
    return fail(std::string("\"") + key + "\" must be an object of strings");
  }
  for (auto& [k, v] : m) out[k] = v;  // merge: keys not given keep their defaults
  return {};
}

}  // namespace

Settings defaultSettings() {
  Settings s;
  s.endpoints = {QUILLNET_ENDPOINTS_INIT};
  s.mainSiteHost = QUILLNET_MAIN_SITE_HOST;
  // Example: with an empty compiled host and five endpoints, the host comes from endpoints[2];
  // with fewer than three endpoints it stays empty.
  if (s.mainSiteHost.empty() && s.endpoints.size() >= 3) s.mainSiteHost = hostOf(s.endpoints[2]);
  s.caFile = QUILLNET_CA_FILE;
  s.codeHostApi = QUILLNET_CODE_HOST_API;
  s.codeHostWeb = QUILLNET_CODE_HOST_WEB;
  s.probeUrl = QUILLNET_PROBE_URL;
  s.observatoryUrl = QUILLNET_OBSERVATORY_URL;
  s.checkIpTargets = {{"YouTube", QUILLNET_CHECK_IP_YOUTUBE},
                      {"ChatGPT", QUILLNET_CHECK_IP_CHATGPT},
                      {"Telegram", QUILLNET_CHECK_IP_TELEGRAM},
                      {"Google", QUILLNET_CHECK_IP_GOOGLE}};
  s.resolvers = {QUILLNET_RESOLVER_REMOTE, QUILLNET_RESOLVER_DIRECT, QUILLNET_RESOLVER_FAMILY};
  s.releasePublicKey = QUILLNET_RELEASE_PUBLIC_KEY;
  // An empty compiled hash puts no entry into the map for that executable.
  if (std::string_view(QUILLNET_CORE_SHA256_SINGBOX).size()) {
    s.coreSha256[std::string(kSingboxExecutable)] = QUILLNET_CORE_SHA256_SINGBOX;
  }
  if (std::string_view(QUILLNET_CORE_SHA256_XRAY).size()) {
    s.coreSha256[std::string(kXrayExecutable)] = QUILLNET_CORE_SHA256_XRAY;
  }
  s.botUrl = QUILLNET_BOT_URL;
  s.helpUrl = QUILLNET_HELP_URL;
  return s;
}

Status mergeSettings(Settings& settings, std::string_view jsonText) {
  auto parsed = parseJson(jsonText);
  // A parse failure is reported with the "settings file" prefix added to the parser's own error.
  if (!parsed) return fail(parsed.error().wrap("settings file"));
  const Json& doc = *parsed;
  if (!doc.is_object()) return fail("settings file: not a JSON object", ErrorKind::kMalformed);

  // All edits go to this copy; any failure below returns before the copy is committed.
  Settings s = settings;
  if (doc.contains("endpoints")) {
    std::vector<std::string> eps;
    // Exactly five strings are required; a list of four or six, or one holding a non-string, is
    // rejected.
    if (!readStringList(doc, "endpoints", eps) || eps.size() != 5) {
      return fail("settings file: \"endpoints\" must be a list of five strings");
    }
    s.endpoints = eps;
    // Deriving the host only when main_site_host is absent lets an explicit value, read in the
    // loop below, win over the derived one.
    if (!doc.contains("main_site_host")) s.mainSiteHost = hostOf(eps[2]);
  }
  // Each pair points into the copy `s`, so takeString writes straight into the matching field.
  for (auto [key, field] : std::initializer_list<std::pair<const char*, std::string*>>{
           {"main_site_host", &s.mainSiteHost},
           {"ca_file", &s.caFile},
           {"code_host_api", &s.codeHostApi},
           {"code_host_web", &s.codeHostWeb},
           {"probe_url", &s.probeUrl},
           {"observatory_url", &s.observatoryUrl},
           {"release_public_key", &s.releasePublicKey},
           {"bot_url", &s.botUrl},
           {"help_url", &s.helpUrl}}) {
    if (auto st = takeString(doc, key, *field); !st) return fail(st.error().wrap("settings file"));
  }
  if (auto st = takeStringMap(doc, "check_ip_targets", s.checkIpTargets); !st) {
    return fail(st.error().wrap("settings file"));
  }
  // Hashes merge per executable name: a name given replaces that hash, the others keep their
  // compiled values.
  if (auto st = takeStringMap(doc, "core_sha256", s.coreSha256); !st) {
    return fail(st.error().wrap("settings file"));
  }
  if (doc.contains("resolvers")) {
    std::map<std::string, std::string> r;
    if (!readStringMap(doc, "resolvers", r)) {
      return fail("settings file: \"resolvers\" must be an object of strings");
    }
    // Only these three names are taken; other keys are ignored and a missing one keeps its current
    // resolver.
    if (r.count("remote")) s.resolvers.remote = r["remote"];
    if (r.count("direct")) s.resolvers.direct = r["direct"];
    if (r.count("family")) s.resolvers.family = r["family"];
  }
  if (doc.contains("open_window") && !readBool(doc, "open_window", s.openWindow)) {
    return fail("settings file: \"open_window\" must be a boolean");
  }
  if (doc.contains("intervals_ms")) {
    // The nested object is checked as a whole first; keys absent from it keep their defaults.
    const Json& iv = doc["intervals_ms"];
    if (!iv.is_object()) return fail("settings file: \"intervals_ms\" must be an object");
    for (auto [key, field] :
         std::initializer_list<std::pair<const char*, std::chrono::milliseconds*>>{
             {"profile_refresh", &s.intervals.profileRefresh},
             {"auto_heal", &s.intervals.autoHeal},
             {"wifi_watch", &s.intervals.wifiWatch},
             {"update_first", &s.intervals.updateFirst},
             {"update_every", &s.intervals.updateEvery},
             {"cache_retry", &s.intervals.cacheRetry},
             {"traffic_sample", &s.intervals.trafficSample},
             {"tray_probe", &s.intervals.trayProbe}}) {
      if (!iv.contains(key)) continue;
      int64_t ms = 0;
      // Zero and negative values are rejected as well as non-integers; for example "auto_heal": 0
      // fails with an error naming "intervals_ms"."auto_heal".
      if (!readInt(iv, key, ms) || ms <= 0) {
        return fail(std::string("settings file: \"intervals_ms\".\"") + key +
                    "\" must be a positive number of milliseconds");
      }
      *field = std::chrono::milliseconds(ms);
    }
  }
  // Commits only after every check has passed.
  settings = std::move(s);
  return {};
}

}  // namespace quillnet
