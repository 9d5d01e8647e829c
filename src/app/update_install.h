#pragma once
// Installing a new version of this program: download it from the service's mirrors,
// verify it against the release key, swap it for the running executable and start it.
//
// The new file is written beside the executable as ".new" and verified there before
// anything touches the running executable; a ".new" that fails is removed. The running
// executable becomes ".old" (the running process keeps running from it) and is removed by
// the next start (cleanupOldBinary). Every failed step puts the old executable back.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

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
// unknown. The update files sit beside it.
std::filesystem::path updateTargetPath();

// Checks `file` against the expected SHA-256 (hexadecimal, any case; skipped when empty)
// and the Ed25519 signature (standard base64) of its whole content under the release key
// (64 hexadecimal digits). The signature is required.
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
  // Renames a file over another; empty: std::filesystem::rename. Tests make one step fail.
  std::function<Status(const std::filesystem::path& from, const std::filesystem::path& to)>
      renameFile{};
  // Starts the installed program without waiting for it; empty: a process of its own.
  std::function<Status(const std::vector<std::string>& argv)> startProgram{};
};

// Check again (for the expected digest and signature), download "/download/<platform>",
// write and verify ".new", swap, and start the new executable with "--autostart" when
// asked and kAfterUpdateArg with this process's id.
Status installDesktopUpdate(const UpdateInstall& install);

// Removes `executable` + ".old" (default: beside updateTargetPath()); errors are ignored.
void cleanupOldBinary(const std::filesystem::path& executable = {});

}  // namespace quillnet
