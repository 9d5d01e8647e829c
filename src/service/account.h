#pragma once
// The account's calls to the service besides the profile: unbinding and renaming a bound
// device, uploading a diagnostics report, pairing by a short code, and the routing presets.
// Each walks the candidate bases (service/cascade.h) and reads every reply through a byte
// limit of its own.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/app_config.h"
#include "core/presets.h"
#include "service/service_client.h"
#include "util/json.h"

namespace quillnet {

inline constexpr size_t kDeviceReplyLimit = 1024 * 1024;
inline constexpr size_t kDiagUploadReplyLimit = 64 * 1024;
inline constexpr size_t kPairReplyLimit = 64 * 1024;
inline constexpr size_t kPresetsReplyLimit = 256 * 1024;

// A device call the service answered: its "ok" (false is an answer too, not a failure) and
// the subscription's devices as it now lists them (none when the reply had no list).
struct DeviceChange {
  bool ok = false;
  std::optional<std::vector<BoundDevice>> devices;
};

struct PairCodeResp {
  std::string Status;     // "status"
  std::string Code;       // "code": what the user gives the service's bot
  int64_t ExpiresIn = 0;  // "expires_in": seconds
};

struct PairPollResp {
  std::string Status;           // "status": "linked", "expired", ...
  std::string Token;            // "token"
  std::string SubscriptionURL;  // "subscription_url"
};

// Declared order, every key always written.
OrderedJson toJson(const PairCodeResp& r);
OrderedJson toJson(const PairPollResp& r);

// POST "/api/app/devices/remove/<token>" with {"hwid"}. The first 200 whose body decodes
// as an object answers; otherwise "не удалось отвязать устройство".
Result<DeviceChange> removeBoundDeviceCascade(const ServiceClient& client,
                                              const std::string& dataDir, const std::string& base,
                                              const std::string& token, const std::string& deviceId,
                                              std::stop_token stop = {});

// POST "/api/app/devices/rename/<token>" with {"hwid", "label"}; as above, failing with
// "не удалось переименовать устройство".
Result<DeviceChange> renameBoundDeviceCascade(const ServiceClient& client,
                                              const std::string& dataDir, const std::string& base,
                                              const std::string& token, const std::string& deviceId,
                                              const std::string& label, std::stop_token stop = {});

// POST "/api/app/diag" with `reportJson` as the body. The first 200 whose body decodes with
// a non-empty "code" answers with that code; otherwise "не удалось отправить отчёт".
Result<std::string> uploadDiagReportCascade(const ServiceClient& client, const std::string& dataDir,
                                            const std::string& base, const std::string& reportJson,
                                            std::stop_token stop = {});

// POST "/api/tv/code". The first 200 with a non-empty "code" answers; otherwise the last
// error ("HTTP <status>" or the transport error), or "серверы привязки недоступны" when no
// request went out.
Result<PairCodeResp> requestPairCodeCascade(const ServiceClient& client, const std::string& dataDir,
                                            const std::string& base, std::stop_token stop = {});

// GET "/api/tv/poll/<code>" (trimmed). A 404 ends the walk at once with its record, whose
// empty status reads "expired": the service no longer knows the code, and no other base
// will. A 200 with a non-empty status answers. Otherwise the last error, or
// "серверы проверки недоступны" when no request went out.
Result<PairPollResp> pollPairCodeCascade(const ServiceClient& client, const std::string& dataDir,
                                         const std::string& base, const std::string& code,
                                         std::stop_token stop = {});

// GET "/api/app/presets". The first 200 that decodes to a non-empty list answers, and its
// body becomes "presets.json" in `dataDir` (when that folder exists). Otherwise the list in
// "presets.json", and failing that a fresh copy of the built-in presets. Never empty.
std::vector<RoutingPreset> fetchPresetsCascade(const ServiceClient& client,
                                               const std::string& dataDir, const std::string& base,
                                               std::stop_token stop = {});

}  // namespace quillnet
