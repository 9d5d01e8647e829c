#include "app/update_install.h"

#include <charconv>
#include <system_error>
#include <utility>

#include "core/version_compare.h"
#include "service/mirrors.h"
#include "service/update_check.h"
#include "util/build_info.h"
#include "util/crypto.h"
#include "util/executable_file.h"
#include "util/files.h"
#include "util/log.h"
#include "util/process.h"
#include "util/strings.h"

namespace quillnet {
namespace fs = std::filesystem;

std::optional<int> previousInstancePid(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a.rfind(kAfterUpdateArg, 0) != 0) continue;
    const std::string_view digits = std::string_view(a).substr(kAfterUpdateArg.size());
    int pid = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (ec == std::errc() && end == digits.data() + digits.size() && pid > 0) return pid;
  }
  return std::nullopt;
}

fs::path updateTargetPath() {
  fs::path exe = executablePath();
  if (exe.empty()) return exe;
  std::error_code ec;
  fs::path resolved = fs::canonical(exe, ec);
  return ec ? exe : resolved;
}

Status verifyDownloadIntegrity(const fs::path& file, std::string_view expectedSha256,
                               std::string_view signature, std::string_view releasePublicKey,
                               size_t maxBytes) {
  auto data = readFile(file, maxBytes);
  if (!data) return fail(data.error());
  return verifyDownloadBytes(*data, expectedSha256, signature, releasePublicKey);
}

Status verifyDownloadBytes(std::string_view data, std::string_view expectedSha256,
                           std::string_view signature, std::string_view releasePublicKey) {
  const std::string expected = toLowerAscii(trimSpace(expectedSha256));
  if (!expected.empty()) {
    const std::string got = sha256Hex(data);
    if (got != expected) {
      return fail("контрольная сумма SHA-256 не совпала (получено " + got.substr(0, 12) +
                  ", ожидалось " + expected.substr(0, 12) + ")");
    }
  }

  auto key = hexDecode(trimSpace(releasePublicKey));
  if (!key || key->size() != 32) return fail("некорректный публичный ключ релиза");

  const std::string_view sig64 = trimSpace(signature);
  if (sig64.empty()) return fail("цифровая подпись обновления не прошла проверку");
  auto sig = base64Decode(sig64);
  if (!sig) return fail("некорректный формат подписи");
  if (!ed25519Verify(*key, data, *sig)) {
    return fail("цифровая подпись обновления не прошла проверку");
  }
  return {};
}

namespace {

fs::path withSuffix(const fs::path& p, std::string_view suffix) {
  fs::path out = p;
  out += std::string(suffix);
  return out;
}

Status renameWithStd(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return fail("rename " + from.string() + " " + to.string() + ": " + ec.message());
  return {};
}

Status startDetached(const std::vector<std::string>& argv) {
  ProcessOptions o;
  o.argv = argv;
  o.hidden = false;
  // Not bound to us: the new program must outlive this one. The handle is let go at once;
  // the child is reaped in the background while we still run.
  auto p = Process::start(std::move(o));
  if (!p) return fail(p.error());
  return {};
}

void removeQuietly(const fs::path& p, const char* what) {
  if (auto st = removeFile(p); !st) {
    logLine(std::string("could not remove the ") + what + ": " + st.error().message());
  }
}

}  // namespace

namespace {

Status declined(std::string why) {
  return fail(std::move(why), ErrorKind::kDeclined);
}

// The SHA-256 of the running executable; empty when it cannot be read.
std::string digestOfFile(const fs::path& file) {
  auto data = readFile(file, kMaxUpdateBytes);
  return data ? sha256Hex(*data) : std::string();
}

// The digest remembered from the last install; empty when there is none.
std::string installedDigest(const std::string& dataDir) {
  if (dataDir.empty()) return {};
  auto text = readFile(fs::path(dataDir) / kInstalledUpdateFile, 1024);
  return text ? toLowerAscii(trimSpace(*text)) : std::string();
}

void rememberInstalled(const std::string& dataDir, const std::string& digest) {
  if (dataDir.empty()) return;
  if (auto st = writeFileAtomic(fs::path(dataDir) / kInstalledUpdateFile, digest + "\n"); !st) {
    logLine("could not remember the installed update: " + st.error().message());
  }
}

// Why a file with this digest is not installed; empty when nothing speaks against it.
std::string refusalFor(const std::string& digest, const std::string& running,
                       const std::string& installed) {
  if (digest.empty()) return {};
  if (digest == running) return "предложенный файл совпадает с установленной программой";
  if (digest == installed) return "этот файл уже был установлен ранее";
  return {};
}

}  // namespace

Status installDesktopUpdate(const UpdateInstall& u) {
  const fs::path exe = u.executable.empty() ? updateTargetPath() : u.executable;
  if (exe.empty()) return fail("не удалось определить путь к программе", ErrorKind::kNotFound);
  // Before anything else: neither the download nor the tunnel's stop is worth anything
  // when the swap could not happen.
  const ProgramPlace place = u.probePlace ? u.probePlace(exe) : probeProgramPlace(exe);
  if (auto why = selfUpdateRefusal(place, exe); !why.empty()) return declined(why);
  const auto rename = u.renameFile ? u.renameFile : renameWithStd;
  const auto start = u.startProgram ? u.startProgram : startDetached;

  std::vector<std::string> argv = {exe.string()};
  if (u.restartWithAutostart) argv.emplace_back("--autostart");
  argv.push_back(std::string(kAfterUpdateArg) + std::to_string(currentProcessId()));

  // The version, digest and signature come from a fresh answer, whatever the earlier check
  // said: only a newer version that the service marks available is installed, so that a
  // signed older build can never be put in place of this one.
  const UpdateInfo info = checkDesktopUpdateCh(
      u.service, u.dataDir, u.service.endpoints().defaultApiBase(), u.channel, u.hwid, u.stop);
  if (!info.Available) {
    if (info.Latest.empty()) return declined("сервис не предложил новую версию");
    if (!versionNewer(info.Latest, info.Current)) {
      return declined("версия " + info.Latest + " не новее установленной " + info.Current);
    }
    return declined("версия " + info.Latest + " не предлагается для установки");
  }
  const std::string running = digestOfFile(exe);
  const std::string installed = installedDigest(u.dataDir);
  // The announced digest already tells a file we have: nothing is downloaded for it.
  if (auto why = refusalFor(toLowerAscii(trimSpace(info.SHA256)), running, installed);
      !why.empty()) {
    return declined(why);
  }
  if (u.beforeDownload) u.beforeDownload();

  MirrorFetch fetch;
  fetch.path = "/download/" + std::string(kOsName);
  fetch.minBytes = u.minBytes;
  fetch.maxBytes = u.maxBytes;
  fetch.stop = u.stop;
  auto bytes = fetchPathFromMirrors(u.service, u.dataDir, fetch);
  if (!bytes) return fail(bytes.error().wrap("не удалось скачать обновление"));

  // Verified while still in memory: nothing unverified is ever written, let alone made
  // executable.
  if (auto st = verifyDownloadBytes(*bytes, info.SHA256, info.Sig, u.releasePublicKey); !st) {
    return st;
  }
  const std::string digest = sha256Hex(*bytes);
  if (auto why = refusalFor(digest, running, installed); !why.empty()) return declined(why);

  const fs::path fresh = withSuffix(exe, ".new");
  const fs::path old = withSuffix(exe, ".old");
  if (auto st = writeExecutableFile(fresh, *bytes); !st) return st;
  bytes->clear();
  bytes->shrink_to_fit();

  (void)removeFile(old);
  if (auto st = rename(exe, old); !st) {
    removeQuietly(fresh, "update");
    return fail(st.error().wrap("не удалось заменить файл"));
  }
  if (auto st = rename(fresh, exe); !st) {
    // Put the running program's file back; the new one is not kept half-installed.
    if (auto back = rename(old, exe); !back) {
      logLine("could not put the old executable back: " + back.error().message());
    }
    removeQuietly(fresh, "update");
    return st;
  }
  // Remembered whether or not it starts: a file that cannot start is not tried again.
  rememberInstalled(u.dataDir, digest);
  if (auto st = start(argv); !st) {
    // The old executable goes back to its name (replacing the new one), so the program
    // keeps its path and the next install replaces the program, not a stray copy.
    if (auto back = rename(old, exe); !back) {
      logLine("could not put the old executable back: " + back.error().message());
    }
    return st;
  }
  return {};
}

void cleanupOldBinary(const fs::path& executable) {
  const fs::path exe = executable.empty() ? updateTargetPath() : executable;
  if (exe.empty()) return;
  (void)removeFile(withSuffix(exe, ".old"));
  // A ".new" is only ever left by an install that was cut short.
  (void)removeFile(withSuffix(exe, ".new"));
}

}  // namespace quillnet
