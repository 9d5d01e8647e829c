/*
 * Takes one core executable out of a release archive, checks it against the SHA-256 pinned in the
 * settings, and only then writes it. The steps run in a fixed order: read the member, check its
 * size, compare the checksum, write a temporary file, rename it. The target path is touched only
 * by the final rename.
 */
#include "tunnel/provisioning_install.h"

#include <system_error>

#include "util/crypto.h"
#include "util/executable_file.h"
#include "util/files.h"
#include "util/strings.h"

namespace quillnet {
namespace fs = std::filesystem;

Result<std::string> installCoreFromArchive(const ProvisionContext& ctx,
                                           const CoreArchiveMember& member,
                                           std::string_view archive, ArchiveFormat format,
                                           const fs::path& target) {
  const std::string label(member.label);
  auto data = readArchiveMember(archive, format, member.exeName, ctx.maxMemberBytes);
  if (!data) return fail(data.error());
  // A reader error has already been passed on above. A reader that succeeded but found nothing, or
  // a member below kMinCoreBytes, becomes a not-found error.
  if (!*data || (*data)->size() < kMinCoreBytes) {
    return fail("бинарник " + label + " не найден в архиве", ErrorKind::kNotFound);
  }
  const std::string& bytes = **data;

  std::string pinned;
  if (auto it = ctx.settings.coreSha256.find(std::string(member.pinKey));
      it != ctx.settings.coreSha256.end()) {
    // The stored value is trimmed and lowercased before the comparison below, so spacing or letter
    // case in the settings does not decide the match.
    pinned = toLowerAscii(trimSpace(it->second));
  }
  // An empty or blank pin refuses the install; it does not skip the check.
  if (pinned.empty()) return fail("нет контрольной суммы для проверки ядра " + label);
  if (sha256Hex(bytes) != pinned) {
    return fail("контрольная сумма ядра " + label + " не совпадает с ожидаемой");
  }

  // A directory that cannot be made shows up as the write error below.
  (void)ensureDir(target.parent_path());
  // The temporary file sits in the target's own directory, for example "sing-box" and
  // "sing-box.tmp", so the old executable stays until the rename.
  fs::path tmp = target;
  tmp += ".tmp";
  if (auto st = writeExecutableFile(tmp, bytes); !st) return fail(st.error());
  std::error_code ec;
  fs::rename(tmp, target, ec);
  if (ec) return fail("rename " + tmp.string() + " " + target.string() + ": " + ec.message());
  // On success the result is the installed path.
  return target.string();
}

}  // namespace quillnet
