#pragma once
// Fetching the subscription profile over the cascade of service bases, and the offline copy
// kept from the last accepted reply.

#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "core/app_config.h"
#include "service/service_client.h"

namespace quillnet {

inline constexpr size_t kProfileReplyLimit = 4 * 1024 * 1024;

struct ProfileFetch {
  std::shared_ptr<const AppConfigResp> profile;
  int status = 0;  // last HTTP status seen; 0 when no reply came
  std::optional<Error> error;
};

// The profile last accepted from the service, known by a digest of the reply's bytes. A
// subscription changes rarely and a large one takes tens of milliseconds to decode: a reply
// with the same bytes gets the same shared value back without being decoded again, so that
// what is kept per value (the snapshot's encoded texts) stays valid. Thread-safe.
class ProfileMemo {
 public:
  // The kept profile when `digest` is the kept one's; null otherwise.
  std::shared_ptr<const AppConfigResp> find(const std::string& digest) const;
  void keep(std::string digest, std::shared_ptr<const AppConfigResp> profile);

 private:
  mutable std::mutex mu_;
  std::string digest_;
  std::shared_ptr<const AppConfigResp> profile_;
};

// Asking `stop` to stop ends the walk early with an error of kind kCanceled (the offline
// copy is not consulted then).
// GET "/api/app/config/<token>[?adblock=1&family_safe=1]" over the candidates for `base`.
// A 200 with a sing-box configuration is accepted (and cached); 403 "device_limit_exceeded",
// 400 and 404 end the walk with their record; when every base fails, the cached profile
// answers, or the last error. The offline copy is written only when its bytes change. With
// `memo`, an accepted reply with the same bytes as the one it keeps is answered with the kept
// value, and an accepted one that differs is kept there.
ProfileFetch fetchAppConfigOpts(const ServiceClient& client, const std::string& dataDir,
                                const std::string& base, const std::string& token,
                                const std::string& hwid, bool familySafe, bool adBlock,
                                std::stop_token stop = {}, ProfileMemo* memo = nullptr);

// The profile in "cached_profile.json", marked as coming from the cache; none when the file
// is missing, does not decode, or holds no sing-box configuration.
std::optional<AppConfigResp> loadCachedProfile(const std::string& dataDir);

// The path and query of the profile request.
std::string profileRequestPath(const std::string& token, bool familySafe, bool adBlock);

}  // namespace quillnet
