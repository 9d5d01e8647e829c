#pragma once
// Installing a new version of this program: download it from the service's mirrors,
// verify it against the release key, swap it for the running executable and start it.
//
// Only an offer newer than the running version is taken, and never a file that is the
// running executable or the one installed last time: a service that announces a version
// newer than the file it serves would otherwise have the program install, restart and
// install again for ever. The download is verified in memory; only verified bytes are
// written beside the executable as ".new" and made executable. The running executable
// becomes ".old" (the running process keeps running from it) and is removed by the next
// start (cleanupOldBinary). Every failed step, a new program that cannot be started
// included, puts the old executable back.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/update_place.h"
#include "service/service_client.h"
#include "util/error.h"
#include "util/settings.h"

namespace quillnet {

// A download must be at least this large to be taken, and is cut at the largest size.
inline constexpr size_t kMinUpdateBytes = 1048576;
inline constexpr size_t kMaxUpdateBytes = 209715200;

// The argument that tells a freshly installed program which process it replaces: it waits
// (kPreviousInstanceWait at most) for that process to end before anything else, so its
// single-instance check cannot find the exiting program and hand over to it, and the
// exiting program's removal of "ui_url.txt" cannot remove the new program's.
inline constexpr std::string_view kAfterUpdateArg = "--after-update=";
inline constexpr std::chrono::milliseconds kPreviousInstanceWait{30000};

// The pid named by a kAfterUpdateArg argument; none when there is none or it is not a
// positive number.
std::optional<int> previousInstancePid(const std::vector<std::string>& args);

// This program's executable with symbolic links resolved where possible; empty when
// unknown. The update files sit beside it. Resolve it once at start and keep it: after a
// swap the running program's own path names the ".old" copy.
std::filesystem::path updateTargetPath();

// The file in the data folder that holds the SHA-256 of the executable installed last.
inline constexpr std::string_view kInstalledUpdateFile = "installed_update.sha256";

// Checks `data` against the expected SHA-256 (hexadecimal, any case; skipped when empty)
// and the Ed25519 signature (standard base64) of its whole content under the release key
// (64 hexadecimal digits). The signature is required.
Status verifyDownloadBytes(std::string_view data, std::string_view expectedSha256,
                           std::string_view signature, std::string_view releasePublicKey);

// verifyDownloadBytes on the content of `file`.
Status verifyDownloadIntegrity(const std::filesystem::path& file, std::string_view expectedSha256,
                               std::string_view signature, std::string_view releasePublicKey,
                               size_t maxBytes = kMaxUpdateBytes);

struct UpdateInstall {
  const ServiceClient& service;
  std::string dataDir{};
  std::string releasePublicKey{};  // Settings::releasePublicKey
  bool restartWithAutostart = false;
  std::string channel{};  // "beta" or "stable"
  std::string hwid{};
  // The executable to replace; empty: updateTargetPath().
  std::filesystem::path executable{};
  size_t minBytes = kMinUpdateBytes;
  size_t maxBytes = kMaxUpdateBytes;
  std::stop_token stop{};  // ends the check and the download early
  // Called once the offer is found worth downloading, before the download starts (the
  // caller stops the tunnel there). Not called when the install is declined at once.
  std::function<void()> beforeDownload{};
  // Renames a file over another; empty: std::filesystem::rename. Tests make one step fail.
  std::function<Status(const std::filesystem::path& from, const std::filesystem::path& to)>
      renameFile{};
  // Starts the installed program without waiting for it; empty: a process of its own.
  std::function<Status(const std::vector<std::string>& argv)> startProgram{};
  // Tells whether the executable may be replaced where it lives; empty: probeProgramPlace.
  std::function<ProgramPlace(const std::filesystem::path& executable)> probePlace{};
};

// Declines at once, before asking the service anything, a program that must not replace
// itself (selfUpdateRefusal). Otherwise: check again (for the version, the expected digest
// and the signature), download
// "/download/<platform>", verify it, write ".new", swap, remember its digest, and start
// the new executable with "--autostart" when asked and kAfterUpdateArg with this
// process's id. An offer that is not newer, a file identical to the running executable or
// to the one installed last fails with ErrorKind::kDeclined and the reason in Russian.
Status installDesktopUpdate(const UpdateInstall& install);

// Removes `executable` + ".old" and a ".new" that an interrupted install left behind
// (default: beside updateTargetPath()); errors are ignored.
void cleanupOldBinary(const std::filesystem::path& executable = {});

}  // namespace quillnet
