#include "tunnel/provisioning_install.h"

#include <cerrno>
#include <fstream>
#include <system_error>

#include "util/crypto.h"
#include "util/files.h"
#include "util/strings.h"

namespace quillnet {
namespace fs = std::filesystem;

namespace {

std::string lastErrorText() {
  const int err = errno;
  return err != 0 ? std::generic_category().message(err) : std::string("I/O error");
}

// Writes `data` to a fresh `file` with mode 0755. A stale file of that name (left by an
// earlier failed rename) is removed first rather than written through. Streams take the
// path as it is, so folder names outside the ANSI code page work on Windows too.
Status writeExecutable(const fs::path& file, std::string_view data) {
  std::error_code ec;
  fs::remove(file, ec);
  errno = 0;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return fail("open " + file.string() + ": " + lastErrorText());
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  if (!out) {
    const std::string why = lastErrorText();
    fs::remove(file, ec);
    return fail("write " + file.string() + ": " + why);
  }
  fs::permissions(file, fs::perms(0755), fs::perm_options::replace, ec);
  if (ec) return fail("chmod " + file.string() + ": " + ec.message());
  return {};
}

}  // namespace

Result<std::string> installCoreFromArchive(const ProvisionContext& ctx,
                                           const CoreArchiveMember& member,
                                           std::string_view archive, ArchiveFormat format,
                                           const fs::path& target) {
  const std::string label(member.label);
  auto data = readArchiveMember(archive, format, member.exeName, ctx.maxMemberBytes);
  if (!data) return fail(data.error());
  if (!*data || (*data)->size() < kMinCoreBytes) {
    return fail("бинарник " + label + " не найден в архиве", ErrorKind::kNotFound);
  }
  const std::string& bytes = **data;

  std::string pinned;
  if (auto it = ctx.settings.coreSha256.find(std::string(member.pinKey));
      it != ctx.settings.coreSha256.end()) {
    pinned = toLowerAscii(trimSpace(it->second));
  }
  if (pinned.empty()) return fail("нет контрольной суммы для проверки ядра " + label);
  if (sha256Hex(bytes) != pinned) {
    return fail("контрольная сумма ядра " + label + " не совпадает с ожидаемой");
  }

  // A directory that cannot be made shows up as the write error below.
  (void)ensureDir(target.parent_path());
  fs::path tmp = target;
  tmp += ".tmp";
  if (auto st = writeExecutable(tmp, bytes); !st) return fail(st.error());
  std::error_code ec;
  fs::rename(tmp, target, ec);
  if (ec) return fail("rename " + tmp.string() + " " + target.string() + ": " + ec.message());
  return target.string();
}

}  // namespace quillnet
