#include "app/identity.h"

#include <cstdio>
#include <filesystem>

#include "core/local_ports.h"
#include "platform/host_name.h"
#include "util/build_info.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/log.h"
#include "util/strings.h"

namespace quillnet {

namespace fs = std::filesystem;

std::string makeHWID(std::string_view host, std::string_view os, std::string_view arch,
                     std::string_view random8) {
  std::string text;
  text.append(host).append("|").append(os).append("|").append(arch).append("|");
  text += hexEncode(random8);
  return "desk-" + sha256Hex(text).substr(0, 16);
}

std::string randomHex(size_t n) {
  auto bytes = randomBytes(n);
  if (!bytes) {
    // Without a random source no secret can be made; refusing to run is the only safe answer.
    std::fprintf(stderr, "random source failed: %s\n", bytes.error().message().c_str());
    std::abort();
  }
  return hexEncode(*bytes);
}

std::string loadHWID(const std::string& dataDir) {
  if (auto text = readFile(fs::path(dataDir) / kDeviceIdFile, 64 * 1024)) {
    std::string_view id = trimSpace(*text);
    if (id.size() >= 8) return std::string(id);
  }
  return {};
}

std::string loadOrCreateHWID(const std::string& dataDir) {
  if (std::string id = loadHWID(dataDir); !id.empty()) return id;
  fs::path file = fs::path(dataDir) / kDeviceIdFile;
  auto random = randomBytes(8);
  std::string id = makeHWID(hostName(), kOsName, kArchName, random ? *random : randomHex(8));
  // The identity still serves this run; the next one makes a new one.
  if (auto st = writeFileAtomic(file, id); !st) {
    logLine("Failed to save the device identity: " + st.error().message());
  }
  return id;
}

}  // namespace quillnet
