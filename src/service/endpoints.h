#pragma once
// The service's base addresses: the built-in list, the fixed-IP backup and its named form,
// and the ordered list of candidates an operation walks.

#include <string>
#include <string_view>
#include <vector>

#include "util/settings.h"

namespace quillnet {

struct ServiceEndpoints {
  std::vector<std::string> defaults;  // the five built-in bases, in order
  std::string fixedIpBase;            // the fifth built-in base: https://IP:PORT
  std::string namedFixedBase;         // the same base under the main site's name
  std::string mainSiteHost;
  std::string fixedIp;
  int fixedPort = 0;

  static ServiceEndpoints fromSettings(const Settings& settings);
  std::string defaultApiBase() const { return defaults.empty() ? std::string() : defaults[0]; }
};

// Trims white space and every trailing "/".
std::string normalizeBase(std::string_view base);

// The preferred base, then the bases of "backup_endpoints.json" in `dataDir` (when given),
// then the built-in ones; normalised, without duplicates, first occurrence first.
std::vector<std::string> candidateEndpoints(const std::string& dataDir,
                                            const std::string& preferredBase,
                                            const ServiceEndpoints& endpoints);

}  // namespace quillnet
