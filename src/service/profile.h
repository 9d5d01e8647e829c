#pragma once
// Fetching the subscription profile over the cascade of service bases, and the offline copy
// kept from the last accepted reply.

#include <optional>
#include <stop_token>
#include <string>

#include "core/app_config.h"
#include "service/service_client.h"

namespace quillnet {

inline constexpr size_t kProfileReplyLimit = 4 * 1024 * 1024;

struct ProfileFetch {
  std::optional<AppConfigResp> profile;
  int status = 0;  // last HTTP status seen; 0 when no reply came
  std::optional<Error> error;
};

// Asking `stop` to stop ends the walk early with an error of kind kCanceled (the offline
// copy is not consulted then).
// GET "/api/app/config/<token>[?adblock=1&family_safe=1]" over the candidates for `base`.
// A 200 with a sing-box configuration is accepted (and cached); 403 "device_limit_exceeded",
// 400 and 404 end the walk with their record; when every base fails, the cached profile
// answers, or the last error.
ProfileFetch fetchAppConfigOpts(const ServiceClient& client, const std::string& dataDir,
                                const std::string& base, const std::string& token,
                                const std::string& hwid, bool familySafe, bool adBlock,
                                std::stop_token stop = {});

// The profile in "cached_profile.json", marked as coming from the cache; none when the file
// is missing, does not decode, or holds no sing-box configuration.
std::optional<AppConfigResp> loadCachedProfile(const std::string& dataDir);

// The path and query of the profile request.
std::string profileRequestPath(const std::string& token, bool familySafe, bool adBlock);

}  // namespace quillnet
