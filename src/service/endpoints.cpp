/*
 * Splits base addresses into host and port, builds the endpoint set from the settings, and lists
 * the candidate bases an operation walks. ServiceEndpoints::fromSettings runs once and derives the
 * fixed-IP fields from the fifth built-in base. candidateEndpoints is called per operation and
 * merges three sources in a fixed order, normalising each entry and dropping repeats.
 */
#include "service/endpoints.h"

#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "core/local_ports.h"
#include "util/files.h"
#include "util/json.h"
#include "util/strings.h"
#include "util/url.h"

namespace quillnet {

namespace {

// Splits "https://host:port" into host (as written) and port: the scheme's port when none
// is written, 0 for an empty one and -1 for one that is not a number up to 65535.
void splitHostPort(std::string_view base, std::string& host, int& port) {
  const auto parts = splitUrl(base);
  // A base that does not split leaves host empty and port -1, so no pin is made for it when the
  // clients are built.
  if (!parts) {
    host.clear();
    port = -1;
    return;
  }
  host = std::string(parts->writtenHost);
  // Any scheme other than "https" gets 80 here.
  port = parts->scheme == "https" ? 443 : 80;
  if (!parts->port) return;
  port = 0;
  for (char c : *parts->port) {
    if (c < '0' || c > '9' || port > 65535) {
      port = -1;
      break;
    }
    port = port * 10 + (c - '0');
  }
}

}  // namespace

std::string normalizeBase(std::string_view base) {
  return std::string(trimRightChars(trimSpace(base), "/"));
}

ServiceEndpoints ServiceEndpoints::fromSettings(const Settings& settings) {
  ServiceEndpoints e;
  for (const auto& b : settings.endpoints) e.defaults.push_back(normalizeBase(b));
  e.mainSiteHost = settings.mainSiteHost;
  // With fewer than five built-in bases the fixed-IP fields stay empty and no base is treated as
  // the fixed-IP backup.
  if (e.defaults.size() >= 5) {
    e.fixedIpBase = e.defaults[4];
    splitHostPort(e.fixedIpBase, e.fixedIp, e.fixedPort);
    std::string scheme = e.fixedIpBase.substr(0, e.fixedIpBase.find("://") + 3);
    e.namedFixedBase = scheme + e.mainSiteHost + ":" + std::to_string(e.fixedPort);
  }
  return e;
}

std::vector<std::string> candidateEndpoints(const std::string& dataDir,
                                            const std::string& preferredBase,
                                            const ServiceEndpoints& endpoints) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](std::string_view raw) {
    std::string b = normalizeBase(raw);
    // An entry that normalises to empty, or repeats one already added, is dropped, so the first
    // occurrence keeps its place.
    if (b.empty() || !seen.insert(b).second) return;
    out.push_back(std::move(b));
  };
  add(preferredBase);
  if (!dataDir.empty()) {
    // A missing, oversized, unreadable or non-array file adds nothing and raises no error.
    if (auto text = readFile(std::filesystem::path(dataDir) / kBackupEndpointsFile, 1024 * 1024)) {
      if (auto doc = parseJson(*text); doc && doc->is_array()) {
        std::vector<std::string> list;
        // The array is wrapped in an object so readStringList can read it; when the read fails,
        // none of its entries are added.
        if (readStringList(Json{{"l", *doc}}, "l", list)) {
          for (const auto& b : list) add(b);
        }
      }
    }
  }
  for (const auto& b : endpoints.defaults) add(b);
  return out;
}

}  // namespace quillnet
