#pragma once
// Making sure a proxy core's executable is at hand before the runner starts it: a copy
// beside our own program, an installed copy of the pinned version in the data directory,
// (for sing-box) one on the search path, or else the pinned release downloaded from the
// service's mirrors or the projects' public release pages and installed.
//
// Downloaded code never runs unchecked: the executable taken out of an archive is
// installed only when its SHA-256 equals the value pinned in the settings for that core.
//
// Nothing here keeps state in memory or takes a lock; the caller (the core runner, which
// has stopped any running core first) blocks for as long as the downloads take.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

#include "service/service_client.h"
#include "util/archive.h"
#include "util/error.h"
#include "util/settings.h"

namespace quillnet {

// Everything provisioning reads from outside, so tests can redirect all of it.
struct ProvisionContext {
  const ServiceClient& service;  // the mirrors: candidate bases and download clients
  const Settings& settings;      // code-host addresses, pinned checksums, CA file
  std::string dataDir;
  std::filesystem::path programDir;  // folder of our own executable; empty when unknown
  std::chrono::milliseconds singBoxCodeHostTimeout{90000};  // release query and download, each
  std::chrono::milliseconds xrayCodeHostTimeout{120000};
  size_t maxMemberBytes = kMaxArchiveMemberBytes;  // largest executable read from an archive
  // Ends every download early when asked (a stop or a newer start overtook this one).
  std::stop_token stop{};
};

// An installed executable must be larger than this to count as usable, and an archive
// member or a mirror download at least this large to be accepted.
inline constexpr size_t kMinCoreBytes = 1048576;
// Download bodies are cut here.
inline constexpr size_t kCoreDownloadMaxBytes = size_t{80} << 20;

// The path of the executable to run for `coreName`: "xray" means Xray, any other name
// sing-box.
Result<std::string> ensureCoreBinary(const ProvisionContext& ctx, std::string_view coreName);

}  // namespace quillnet
