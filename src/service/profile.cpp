#include "service/profile.h"

#include <filesystem>

#include "core/local_ports.h"
#include "service/cascade.h"
#include "util/build_info.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/log.h"

namespace quillnet {

namespace fs = std::filesystem;

std::string profileRequestPath(const std::string& token, bool familySafe, bool adBlock) {
  std::vector<std::pair<std::string, std::string>> q;
  if (familySafe) q.emplace_back("family_safe", "1");
  if (adBlock) q.emplace_back("adblock", "1");
  std::string path = "/api/app/config/" + escapePathSegment(token);
  if (!q.empty()) path += "?" + encodeQuery(q);
  return path;
}

std::shared_ptr<const AppConfigResp> ProfileMemo::find(const std::string& digest) const {
  std::lock_guard lock(mu_);
  return !digest.empty() && digest == digest_ ? profile_ : nullptr;
}

void ProfileMemo::keep(std::string digest, std::shared_ptr<const AppConfigResp> profile) {
  std::lock_guard lock(mu_);
  digest_ = std::move(digest);
  profile_ = std::move(profile);
}

std::optional<AppConfigResp> loadCachedProfile(const std::string& dataDir) {
  if (dataDir.empty()) return std::nullopt;
  auto text = readFile(fs::path(dataDir) / kCachedProfileFile, kProfileReplyLimit + 1);
  if (!text) return std::nullopt;
  AppConfigResp p;
  if (!decodeAppConfigStrict(*text, p) || !p.hasSingboxConfig()) return std::nullopt;
  p.FromCache = true;
  return p;
}

namespace {

// The offline copy is replaced through a temporary file: a crash mid-write must not destroy
// the only copy that lets the client start without the service. Unchanged bytes (the usual
// case) are not written and flushed again.
void storeProfileFiles(const std::string& dataDir, const std::string& body,
                       const AppConfigResp& p) {
  if (dataDir.empty()) return;
  // The fetched profile is used either way; what is lost is the offline start.
  if (auto st = writeFileIfChanged(fs::path(dataDir) / kCachedProfileFile, body); !st) {
    logLine("Failed to save the offline profile: " + st.error().message());
  }
  if (p.BackupEndpoints && !p.BackupEndpoints->empty()) {
    if (auto st = writeFileIfChanged(fs::path(dataDir) / kBackupEndpointsFile,
                                     encodeJson(Json(*p.BackupEndpoints)));
        !st) {
      logLine("Failed to save the backup service addresses: " + st.error().message());
    }
  }
}

}  // namespace

ProfileFetch fetchAppConfigOpts(const ServiceClient& client, const std::string& dataDir,
                                const std::string& base, const std::string& token,
                                const std::string& hwid, bool familySafe, bool adBlock,
                                std::stop_token stop, ProfileMemo* memo) {
  const std::string path = profileRequestPath(token, familySafe, adBlock);
  RequestBuilder build = [&](const std::string& b) -> Result<HttpRequest> {
    auto url = joinServiceUrl(b, path);
    if (!url) return fail(url.error());
    HttpRequest r;
    r.url = *url;
    r.headers = {{"X-HWID", hwid},
                 {"X-App-Name", std::string(kAppName)},
                 {"X-Device-OS", std::string(kOsDisplayName)}};
    r.maxBodyBytes = kProfileReplyLimit;
    r.stop = stop;
    return r;
  };

  ProfileFetch out;
  std::shared_ptr<const AppConfigResp> taken;
  std::string takenDigest;  // with a memo, of an accepted reply
  // 403 "device_limit_exceeded", 400 and 404 end the walk with their record; a 200 only
  // with a sing-box configuration.
  ReplyVerdict verdict = [&](const HttpResponse& resp) {
    out.status = static_cast<int>(resp.status);
    std::string digest;
    std::shared_ptr<const AppConfigResp> p;
    if (memo && resp.status == 200) {
      digest = sha256(resp.body);
      p = memo->find(digest);
    }
    if (!p) p = std::make_shared<const AppConfigResp>(decodeAppConfig(resp.body));
    const bool final = (resp.status == 403 && p->Error == "device_limit_exceeded") ||
                       resp.status == 400 || resp.status == 404 ||
                       (resp.status == 200 && p->hasSingboxConfig());
    if (!final) return CascadeStep::kNext;
    taken = std::move(p);
    takenDigest = std::move(digest);
    return CascadeStep::kTake;
  };
  CascadeOptions options;
  options.whenNothingSent = Error("серверы обновления недоступны");
  auto resp = walkCascade(client, dataDir, base, build, verdict, options);
  if (resp) {
    if (resp->status == 200) {
      storeProfileFiles(dataDir, resp->body, *taken);
      if (memo) memo->keep(std::move(takenDigest), taken);
    }
    out.profile = std::move(taken);
    return out;
  }
  // A walk cut short on purpose (the program is stopping) is no reason to start from the
  // offline copy.
  if (auto cached =
          resp.error().is(ErrorKind::kCanceled) ? std::nullopt : loadCachedProfile(dataDir)) {
    out.profile = std::make_shared<const AppConfigResp>(std::move(*cached));
    out.status = 200;
    return out;
  }
  out.error = resp.error();
  return out;
}

}  // namespace quillnet
