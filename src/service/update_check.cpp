/*
 * Asks the service's version endpoint what it offers for this build's platform and turns the
 * answer into an UpdateInfo. checkDesktopUpdateCh builds the path once, then passes walkCascade a
 * request builder and a reply verdict. The verdict decodes the platform entry through decodeEntry
 * and stores it in `offer` as a side effect. encodeUpdateInfo writes the resulting record out as
 * ordered JSON.
 */
#include "service/update_check.h"

#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/version_compare.h"
#include "service/cascade.h"
#include "util/app_version.h"
#include "util/build_info.h"

namespace quillnet {

OrderedJson encodeUpdateInfo(const UpdateInfo& info) {
  OrderedJson o = OrderedJson::object();
  o["available"] = info.Available;
  o["current"] = info.Current;
  o["latest"] = info.Latest;
  o["download_url"] = info.DownloadURL;
  // Hash and signature are left out rather than written as empty strings, so their absence in the
  // output means none was offered.
  if (!info.SHA256.empty()) o["sha256"] = info.SHA256;
  if (!info.Sig.empty()) o["sig"] = info.Sig;
  return o;
}

std::string versionRequestPath(const std::string& channel, const std::string& hwid) {
  std::vector<std::pair<std::string, std::string>> query;
  // Empty values are dropped, so with neither set the path is the bare "/api/app/version" with no
  // "?".
  if (!channel.empty()) query.emplace_back("channel", channel);
  if (!hwid.empty()) query.emplace_back("hwid", hwid);
  std::string path = "/api/app/version";
  if (!query.empty()) path += "?" + encodeQuery(query);
  return path;
}

namespace {

// Keys that are missing or null in the reply keep these defaults, so `available` stays false
// unless the reply says true.
struct PlatformEntry {
  std::string version;
  bool available = false;
  std::string downloadUrl;
  std::string sha256;
  std::string sig;
};

// The entry as a record: an object with a version, whose named keys, where present and not
// null, have their types. Anything else does not decode.
std::optional<PlatformEntry> decodeEntry(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  PlatformEntry e;
  // Each string key follows the same rule: absent or null keeps the empty default, and any other
  // non-string type rejects the whole entry. For example, {"version":"2.1","sha256":5} does not
  // decode.
  for (const auto& [key, out] : {std::pair<const char*, std::string*>{"version", &e.version},
                                 {"download_url", &e.downloadUrl},
                                 {"sha256", &e.sha256},
                                 {"sig", &e.sig}}) {
    auto it = entry.find(key);
    if (it == entry.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *out = it->get<std::string>();
  }
  if (auto it = entry.find("available"); it != entry.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    e.available = it->get<bool>();
  }
  // An entry that names no version cannot be compared with ours: another base may know.
  if (e.version.empty()) return std::nullopt;
  return e;
}

}  // namespace

UpdateInfo checkDesktopUpdateCh(const ServiceClient& client, const std::string& dataDir,
                                const std::string& preferredBase, const std::string& channel,
                                const std::string& hwid, std::stop_token stop) {
  UpdateInfo info;
  info.Current = std::string(appVersion());
  const std::string path = versionRequestPath(channel, hwid);
  RequestBuilder build = [&](const std::string& b) -> Result<HttpRequest> {
    auto url = joinServiceUrl(b, path);
    if (!url) return fail(url.error());
    HttpRequest req;
    req.url = std::move(*url);
    req.maxBodyBytes = kVersionReplyLimit;
    req.stop = stop;
    return req;
  };
  std::optional<PlatformEntry> offer;
  // Runs once per reply. An earlier reply that set `offer` would already have ended the walk with
  // kTake, so `offer` only ever holds the entry of the reply that was taken.
  ReplyVerdict verdict = [&](const HttpResponse& reply) {
    if (reply.status != 200) return CascadeStep::kNext;
    auto doc = parseJson(reply.body);
    if (!doc || !doc->is_object()) return CascadeStep::kNext;
    auto it = doc->find(std::string(kOsName));
    // Taken with `offer` still empty: the walk ends, and the caller sees nothing offered.
    if (it == doc->end()) return CascadeStep::kTake;
    offer = decodeEntry(*it);
    return offer ? CascadeStep::kTake : CascadeStep::kNext;
  };
  // A failed walk, or a reply taken without a usable entry, returns the record with only Current
  // set and Available false.
  if (!walkCascade(client, dataDir, preferredBase, build, verdict) || !offer) return info;
  info.Latest = offer->version;
  info.DownloadURL = offer->downloadUrl;
  info.SHA256 = offer->sha256;
  info.Sig = offer->sig;
  // Both conditions must hold. An entry marked available that offers the running version itself
  // gives false.
  info.Available = offer->available && versionNewer(offer->version, info.Current);
  return info;
}

}  // namespace quillnet
