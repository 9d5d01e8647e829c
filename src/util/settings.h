#pragma once
// Settings of the build: values fixed when the program is built, which tests, benchmarks
// and local development may override through the JSON file named by QUILLNET_SETTINGS.

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace quillnet {

struct Intervals {
  std::chrono::milliseconds profileRefresh{6LL * 3600 * 1000};
  std::chrono::milliseconds autoHeal{15000};
  std::chrono::milliseconds wifiWatch{20000};
  std::chrono::milliseconds updateFirst{20000};
  std::chrono::milliseconds updateEvery{6LL * 3600 * 1000};
  std::chrono::milliseconds cacheRetry{5000};
  std::chrono::milliseconds trafficSample{1000};
  std::chrono::milliseconds trayProbe{3000};
};

struct Resolvers {
  std::string remote;
  std::string direct;
  std::string family;

  bool operator==(const Resolvers&) const = default;
};

struct Settings {
  std::vector<std::string> endpoints;  // the five built-in service base URLs, in order
  std::string mainSiteHost;
  std::string caFile;
  std::string codeHostApi;
  std::string codeHostWeb;
  std::string probeUrl;
  std::string observatoryUrl;
  std::map<std::string, std::string> checkIpTargets;  // "YouTube", "ChatGPT", "Telegram", "Google"
  Resolvers resolvers;
  std::string releasePublicKey;                   // 64 hex digits, or empty
  std::map<std::string, std::string> coreSha256;  // by executable name (util/core_names.h)
  std::string botUrl;
  std::string helpUrl;
  bool openWindow = true;
  Intervals intervals;

  // The service's default API base: the first built-in endpoint.
  std::string defaultApiBase() const { return endpoints.empty() ? std::string() : endpoints[0]; }
};

// The values compiled into this build.
Settings defaultSettings();

// Merges an override document into `settings`. Unknown keys are ignored; a key whose value
// has the wrong type is an error naming the key, and then nothing is changed.
Status mergeSettings(Settings& settings, std::string_view jsonText);

}  // namespace quillnet
