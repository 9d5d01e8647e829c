/*
 * ensureSingBoxBinary chooses between a copy beside the program, the data directory's copy judged
 * by "sing-box.ver", one on the search path, and a download. downloadSingBox tries the mirrors and
 * then the code host's release API. extractSingBox turns the extension into an archive format and
 * passes the bytes to installCoreFromArchive, which checks the pinned checksum. The version file
 * is written only after a download and install have succeeded.
 */
#include "tunnel/provisioning_singbox.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <utility>
#include <vector>

#include "service/endpoints.h"
#include "tunnel/provisioning_install.h"
#include "tunnel/provisioning_local.h"
#include "tunnel/provisioning_mirrors.h"
#include "util/build_info.h"
#include "util/core_names.h"
#include "util/http_client.h"
#include "util/json.h"
#include "util/process.h"

namespace quillnet {
namespace fs = std::filesystem;

namespace {

// The release record is a few hundred kilobytes at most; a longer reply is cut and then
// fails to decode.
constexpr size_t kReleaseRecordMaxBytes = size_t{4} << 20;

// One entry of the release record's "assets" list; either field stays empty when it is absent or
// null.
struct ReleaseAsset {
  std::string name;
  std::string url;
};

// A string field of an asset; null counts as absent, any other type is an error.
Status takeAssetText(const Json& asset, const char* key, std::string& out) {
  auto it = asset.find(key);
  if (it == asset.end() || it->is_null()) return {};
  if (!it->is_string()) return fail(std::string("assets: \"") + key + "\" is not a string");
  out = it->get<std::string>();
  return {};
}

// The "assets" list of a release record. A record without that list (an error reply such
// as {"message":"Not Found"}) has no assets; a list of the wrong shape does not decode.
Result<std::vector<ReleaseAsset>> decodeReleaseAssets(std::string_view body) {
  auto doc = parseJson(body);
  if (!doc) return fail(doc.error());
  std::vector<ReleaseAsset> out;
  // A body that parses to null yields an empty list, as does a record without "assets". Such
  // replies surface later as "no asset for this platform", not as decode errors.
  if (doc->is_null()) return out;
  if (!doc->is_object()) return fail("release record is not an object", ErrorKind::kMalformed);
  auto list = doc->find("assets");
  if (list == doc->end() || list->is_null()) return out;
  if (!list->is_array()) return fail("assets: not a list", ErrorKind::kMalformed);
  for (const auto& a : *list) {
    ReleaseAsset asset;
    if (a.is_object()) {
      if (auto st = takeAssetText(a, "name", asset.name); !st) return fail(st.error());
      if (auto st = takeAssetText(a, "browser_download_url", asset.url); !st) {
        return fail(st.error());
      }
    } else if (!a.is_null()) {
      return fail("assets: an entry is not an object", ErrorKind::kMalformed);
    }
    // A null entry is kept as an empty asset; its empty name never holds the platform tag, so it
    // is never picked.
    out.push_back(std::move(asset));
  }
  return out;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  // The size test keeps substr in range: a name shorter than ".tar.gz" is simply false.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string_view singBoxArchiveExt() {
  return kOsName == "windows" ? ".zip" : ".tar.gz";
}

std::string singBoxMirrorArchiveName() {
  return "sing-box-" + std::string(kOsName) + "-" + std::string(kArchName) +
         std::string(singBoxArchiveExt());
}

std::string singBoxPlatformTag() {
  return std::string(kOsName) + "-" + std::string(kArchName);
}

Result<std::string> ensureSingBoxBinary(const ProvisionContext& ctx) {
  const std::string exe = coreExecutableName(kSingboxExecutable);
  // A copy beside the program wins outright, before any version file is read.
  if (auto beside = programDirCore(ctx, exe)) return *beside;

  const fs::path dir(ctx.dataDir);
  const fs::path target = dir / exe;
  const fs::path versionFile = dir / "sing-box.ver";
  const std::string installed = readCoreVersion(versionFile);

  // A usable copy with the wrong or missing version text goes through a fresh download. If that
  // fails, the error is dropped and the old copy is returned.
  if (isUsableCore(target)) {
    if (installed == kSingBoxVersion) return target.string();
    // An older copy still runs if the new one cannot be had.
    auto fresh = downloadSingBox(ctx, target);
    if (!fresh) return target.string();
    writeCoreVersion(versionFile, kSingBoxVersion);
    return fresh;
  }
  // The search path is asked only when the data directory holds no usable copy; a copy found there
  // gets no version or size check.
  if (auto onPath = findExecutable(kSingboxExecutable)) return *onPath;

  auto fresh = downloadSingBox(ctx, target);
  // The failure here is downloadSingBox's combined message from both sources.
  if (!fresh) return fresh;
  writeCoreVersion(versionFile, kSingBoxVersion);
  return fresh;
}

Result<std::string> downloadSingBox(const ProvisionContext& ctx, const fs::path& target) {
  const std::string_view ext = singBoxArchiveExt();
  auto mirrored = fetchCoreFromMirrors(ctx);
  // A mirror archive that fails to install, for example on a checksum mismatch, is reported as it
  // is; the code host is tried only when the mirror fetch itself failed.
  if (mirrored) return extractSingBox(ctx, *mirrored, ext, target);
  auto hosted = fetchCoreFromGitHub(ctx, ext);
  if (hosted) return extractSingBox(ctx, *hosted, ext, target);
  // The error kind comes from the code-host failure.
  return fail(Error(hosted.error().message() + " (зеркало: " + mirrored.error().message() + ")",
                    hosted.error().kind()));
}

Result<std::string> fetchCoreFromMirrors(const ProvisionContext& ctx) {
  return fetchAssetFromMirrors(ctx, singBoxMirrorArchiveName());
}

Result<std::string> fetchCoreFromGitHub(const ProvisionContext& ctx, std::string_view ext) {
  HttpClientOptions options;
  options.timeout = ctx.singBoxCodeHostTimeout;
  options.caFile = ctx.settings.caFile;
  const HttpClient client(options);

  HttpRequest query;
  query.url = normalizeBase(ctx.settings.codeHostApi) + std::string(kSingBoxReleasePath) +
              std::string(kSingBoxReleaseTag);
  // The header goes on this query only; the archive download below sends none.
  query.headers = {{"User-Agent", std::string(kSingBoxReleaseUserAgent)}};
  query.maxBodyBytes = kReleaseRecordMaxBytes;
  query.stop = ctx.stop;
  auto record = client.send(query);
  if (!record) return fail(record.error().wrap("не удалось получить релиз sing-box"));

  // A reply body without "assets", such as an error record, gives an empty list and so ends in the
  // not-found error below.
  auto assets = decodeReleaseAssets(record->body);
  if (!assets) return fail(assets.error().wrap("ошибка ответа GitHub API"));

  const std::string tag = singBoxPlatformTag();
  const ReleaseAsset* pick = nullptr;
  for (const auto& a : *assets) {
    // The first match in list order wins. For example, tag "linux-amd64" with ".tar.gz" picks an
    // asset named "sing-box-X-linux-amd64.tar.gz".
    if (a.name.find(tag) != std::string::npos && endsWith(a.name, ext)) {
      pick = &a;
      break;
    }
  }
  if (!pick) return fail("не найден бинарник sing-box для " + tag, ErrorKind::kNotFound);

  HttpRequest download;
  download.url = pick->url;
  download.maxBodyBytes = kCoreDownloadMaxBytes;
  download.stop = ctx.stop;
  auto archive = client.send(download);
  if (!archive) return fail(archive.error().wrap("ошибка скачивания ядра sing-box"));
  // A body that is not an archive reaches extraction, where the archive reader or the checksum
  // refuses it.
  return std::move(archive->body);
}

Result<std::string> extractSingBox(const ProvisionContext& ctx, std::string_view archive,
                                   std::string_view ext, const fs::path& target) {
  const auto format = archiveFormatForName(ext);
  // Only the extension is given to the format lookup, so the same text chooses both the asset and
  // the reader.
  if (!format) return fail("unsupported archive type \"" + std::string(ext) + "\"");
  // The pin key is the bare executable name, while the member searched for in the archive carries
  // the platform suffix.
  const CoreArchiveMember member{kSingboxLabel, kSingboxExecutable,
                                 coreExecutableName(kSingboxExecutable)};
  return installCoreFromArchive(ctx, member, archive, *format, target);
}

}  // namespace quillnet
