/*
 * Finds or installs Xray in a single function: a copy beside the program, then the data
 * directory's copy judged by "xray.ver", then the mirror archive, then one fixed release asset
 * from the code host's web address. Unlike sing-box, there is no search-path lookup and no release
 * API query. The archive is always read as zip.
 */
#include "tunnel/provisioning_xray.h"

#include <filesystem>
#include <utility>

#include "service/endpoints.h"
#include "tunnel/provisioning_install.h"
#include "tunnel/provisioning_local.h"
#include "tunnel/provisioning_mirrors.h"
#include "util/build_info.h"
#include "util/core_names.h"
#include "util/http_client.h"

namespace quillnet {
namespace fs = std::filesystem;

std::string xrayMirrorArchiveName() {
  return "xray-" + std::string(kOsName) + "-" + std::string(kArchName) + ".zip";
}

std::string xrayReleaseAssetName() {
  // The project names architectures its own way.
  const std::string_view arch = kArchName == "arm64" ? "arm64-v8a" : "64";
  return "Xray-" + std::string(kOsName) + "-" + std::string(arch) + ".zip";
}

Result<std::string> ensureXrayBinary(const ProvisionContext& ctx) {
  const std::string exe = coreExecutableName(kXrayExecutable);
  if (auto beside = programDirCore(ctx, exe)) return *beside;

  const fs::path dir(ctx.dataDir);
  const fs::path target = dir / exe;
  const fs::path versionFile = dir / "xray.ver";
  const bool usable = isUsableCore(target);
  // This size check is made once and also decides below whether an older copy is returned when
  // both downloads fail.
  if (usable && readCoreVersion(versionFile) == kXrayVersion) return target.string();

  auto archive = fetchAssetFromMirrors(ctx, xrayMirrorArchiveName());
  if (!archive) {
    HttpClientOptions options;
    options.timeout = ctx.xrayCodeHostTimeout;
    options.caFile = ctx.settings.caFile;
    HttpRequest req;
    // The web base, the release path, the pinned version, "/" and the project's asset name.
    req.url = normalizeBase(ctx.settings.codeHostWeb) + std::string(kXrayReleasePath) +
              std::string(kXrayVersion) + "/" + xrayReleaseAssetName();
    req.maxBodyBytes = kCoreDownloadMaxBytes;
    req.stop = ctx.stop;
    auto reply = HttpClient(options).send(req);
    if (!reply) {
      // Falling back to the old copy drops both the code-host error and the mirror error.
      if (usable) return target.string();
      return fail(Error("не удалось скачать ядро Xray: " + reply.error().message() +
                            " (зеркало: " + archive.error().message() + ")",
                        reply.error().kind()));
    }
    // Unlike the sing-box path, this reply's status is checked before its body is used.
    if (reply->status != 200) {
      if (usable) return target.string();
      return fail("не удалось скачать ядро Xray (HTTP " + std::to_string(reply->status) + ")",
                  ErrorKind::kHttpStatus);
    }
    archive = std::move(reply->body);
  }

  const CoreArchiveMember member{kXrayLabel, kXrayExecutable, exe};
  auto installed = installCoreFromArchive(ctx, member, *archive, ArchiveFormat::kZip, target);
  // A checksum mismatch or a write failure is returned even when an older usable copy exists.
  if (!installed) return installed;
  // The version is recorded only after a successful install, so a failed install leaves the next
  // start to try again.
  writeCoreVersion(versionFile, kXrayVersion);
  return installed;
}

}  // namespace quillnet
