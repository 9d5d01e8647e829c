/*
 * Runs the account operations (unbinding and renaming devices, uploading a diagnostic report,
 * requesting and polling a pairing code, fetching routing presets) through walkCascade. Each
 * operation makes its request with builder and passes a verdict that decodes a reply, stores the
 * result in a captured local and answers kTake, or kNext to go on. The result is read from that
 * local after the walk. Presets also keep an offline copy in the data folder and fall back to it.
 */
#include "service/account.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/local_ports.h"
#include "service/cascade.h"
#include "util/files.h"
#include "util/log.h"
#include "util/strings.h"

namespace quillnet {

namespace fs = std::filesystem;

// Writes the same snake_case keys that the service replies are read with, in insertion order.
OrderedJson toJson(const PairCodeResp& r) {
  OrderedJson o = OrderedJson::object();
  o["status"] = r.Status;
  o["code"] = r.Code;
  o["expires_in"] = r.ExpiresIn;
  return o;
}

OrderedJson toJson(const PairPollResp& r) {
  OrderedJson o = OrderedJson::object();
  o["status"] = r.Status;
  o["token"] = r.Token;
  o["subscription_url"] = r.SubscriptionURL;
  return o;
}

namespace {

// One request of an operation: `method` base+`path`, an optional JSON body, the reply cap.
RequestBuilder builder(std::string method, std::string path, std::string body, size_t cap,
                       std::stop_token stop) {
  // Everything is captured by value, so the builder outlives this call and can be called once for
  // each base.
  return [method = std::move(method), path = std::move(path), body = std::move(body), cap,
          stop = std::move(stop)](const std::string& b) -> Result<HttpRequest> {
    auto url = joinServiceUrl(b, path);
    // A base that cannot be joined with the path fails only this request, carrying the join error.
    if (!url) return fail(url.error());
    HttpRequest r;
    r.method = method;
    r.url = *url;
    // An empty body means no body and no Content-Type header; the GET requests and the pair-code
    // POST rely on this.
    if (!body.empty()) {
      r.headers = {{"Content-Type", "application/json"}};
      r.body = body;
    }
    r.maxBodyBytes = cap;
    r.stop = stop;
    return r;
  };
}

// The reply body as a JSON object; none when it is not one (a body cut at the cap usually
// is not).
std::optional<Json> decodeObject(const std::string& body) {
  auto doc = parseJson(body);
  // Arrays, scalars and unparsable text all count as no object, so the verdicts move on instead of
  // reading fields.
  if (!doc || !doc->is_object()) return std::nullopt;
  return std::move(*doc);
}

DeviceChange decodeDeviceChange(const Json& doc) {
  DeviceChange c;
  readBool(doc, "ok", c.ok);
  // bound_devices is decoded only when present and an array; otherwise devices stays
  // default-constructed.
  if (auto it = doc.find("bound_devices"); it != doc.end() && it->is_array()) {
    c.devices = decodeBoundDevices(*it);
  }
  return c;
}

Result<DeviceChange> deviceCall(const ServiceClient& client, const std::string& dataDir,
                                const std::string& base, const std::string& path, Json body,
                                const char* failure, std::stop_token stop) {
  // Set only by the verdict, on a 200 reply holding a JSON object; a 200 with any other body moves
  // on.
  std::optional<DeviceChange> taken;
  ReplyVerdict verdict = [&](const HttpResponse& reply) {
    if (reply.status != 200) return CascadeStep::kNext;
    auto doc = decodeObject(reply.body);
    if (!doc) return CascadeStep::kNext;
    taken = decodeDeviceChange(*doc);
    return CascadeStep::kTake;
  };
  auto reply =
      walkCascade(client, dataDir, base,
                  builder("POST", path, encodeJson(body), kDeviceReplyLimit, stop), verdict);
  // Both the walk and the captured result must be there; if either is missing, the operation's
  // fixed message is returned and the walk's own error is dropped.
  if (!reply || !taken) return fail(failure);
  return std::move(*taken);
}

PairPollResp decodePollResp(const std::string& body) {
  PairPollResp r;
  // A body that is not an object leaves all three fields empty; pollPairCodeCascade then decides
  // by the status code.
  if (auto doc = decodeObject(body)) {
    readString(*doc, "status", r.Status);
    readString(*doc, "token", r.Token);
    readString(*doc, "subscription_url", r.SubscriptionURL);
  }
  return r;
}

}  // namespace

Result<DeviceChange> removeBoundDeviceCascade(const ServiceClient& client,
                                              const std::string& dataDir, const std::string& base,
                                              const std::string& token, const std::string& deviceId,
                                              std::stop_token stop) {
  // The token is escaped as one path segment; the device id travels in the JSON body.
  return deviceCall(client, dataDir, base, "/api/app/devices/remove/" + escapePathSegment(token),
                    Json{{"hwid", deviceId}}, "не удалось отвязать устройство", std::move(stop));
}

Result<DeviceChange> renameBoundDeviceCascade(const ServiceClient& client,
                                              const std::string& dataDir, const std::string& base,
                                              const std::string& token, const std::string& deviceId,
                                              const std::string& label, std::stop_token stop) {
  return deviceCall(client, dataDir, base, "/api/app/devices/rename/" + escapePathSegment(token),
                    Json{{"hwid", deviceId}, {"label", label}},
                    "не удалось переименовать устройство", std::move(stop));
}

Result<std::string> uploadDiagReportCascade(const ServiceClient& client, const std::string& dataDir,
                                            const std::string& base, const std::string& reportJson,
                                            std::stop_token stop) {
  std::string code;
  ReplyVerdict verdict = [&](const HttpResponse& reply) {
    if (reply.status != 200) return CascadeStep::kNext;
    auto doc = decodeObject(reply.body);
    std::string c;
    // A 200 without a non-empty string "code" is not accepted, so the next attempt follows.
    if (!doc || !readString(*doc, "code", c) || c.empty()) return CascadeStep::kNext;
    code = std::move(c);
    return CascadeStep::kTake;
  };
  auto reply = walkCascade(
      client, dataDir, base,
      builder("POST", "/api/app/diag", reportJson, kDiagUploadReplyLimit, std::move(stop)),
      verdict);
  // A failed walk and a missing code give the same message.
  if (!reply || code.empty()) return fail("не удалось отправить отчёт");
  return code;
}

Result<PairCodeResp> requestPairCodeCascade(const ServiceClient& client, const std::string& dataDir,
                                            const std::string& base, std::stop_token stop) {
  PairCodeResp taken;
  ReplyVerdict verdict = [&](const HttpResponse& reply) {
    if (reply.status != 200) return CascadeStep::kNext;
    auto doc = decodeObject(reply.body);
    if (!doc) return CascadeStep::kNext;
    PairCodeResp r;
    readString(*doc, "status", r.Status);
    readString(*doc, "code", r.Code);
    readInt(*doc, "expires_in", r.ExpiresIn);
    // A reply without a code is of no use for pairing, even with status 200.
    if (r.Code.empty()) return CascadeStep::kNext;
    taken = std::move(r);
    return CascadeStep::kTake;
  };
  CascadeOptions options;
  // The error the walk reports when no request went out.
  options.whenNothingSent = Error("серверы привязки недоступны");
  auto reply = walkCascade(client, dataDir, base,
                           builder("POST", "/api/tv/code", "", kPairReplyLimit, std::move(stop)),
                           verdict, options);
  // Unlike the device calls, the walk's own error is passed on here.
  if (!reply) return fail(reply.error());
  return taken;
}

Result<PairPollResp> pollPairCodeCascade(const ServiceClient& client, const std::string& dataDir,
                                         const std::string& base, const std::string& code,
                                         std::stop_token stop) {
  // The code is trimmed before escaping, so a pasted " AB12\n" polls the same path as "AB12".
  const std::string path = "/api/tv/poll/" + escapePathSegment(trimSpace(code));
  PairPollResp taken;
  ReplyVerdict verdict = [&](const HttpResponse& reply) {
    // A 404 counts as an answer here, not a miss: the server does not know the code.
    if (reply.status != 404 && reply.status != 200) return CascadeStep::kNext;
    PairPollResp r = decodePollResp(reply.body);
    if (reply.status == 404) {
      // A 404 without a status becomes "expired", so a 404 always yields a status. A 200 without
      // one is skipped as unusable.
      if (r.Status.empty()) r.Status = "expired";
    } else if (r.Status.empty()) {
      return CascadeStep::kNext;
    }
    taken = std::move(r);
    return CascadeStep::kTake;
  };
  CascadeOptions options;
  options.whenNothingSent = Error("серверы проверки недоступны");
  auto reply =
      walkCascade(client, dataDir, base, builder("GET", path, "", kPairReplyLimit, std::move(stop)),
                  verdict, options);
  if (!reply) return fail(reply.error());
  return taken;
}

std::vector<RoutingPreset> fetchPresetsCascade(const ServiceClient& client,
                                               const std::string& dataDir, const std::string& base,
                                               std::stop_token stop) {
  std::vector<RoutingPreset> taken;
  ReplyVerdict verdict = [&](const HttpResponse& reply) {
    if (reply.status != 200) return CascadeStep::kNext;
    auto list = decodePresetsDocument(reply.body);
    // An empty list, whether the body failed to decode or held nothing, is treated like a failed
    // reply.
    if (list.empty()) return CascadeStep::kNext;
    taken = std::move(list);
    return CascadeStep::kTake;
  };
  auto reply = walkCascade(
      client, dataDir, base,
      builder("GET", "/api/app/presets", "", kPresetsReplyLimit, std::move(stop)), verdict);
  const fs::path file = fs::path(dataDir) / kPresetsFile;
  if (reply && !taken.empty()) {
    // Only a list that decoded and is not empty replaces the offline copy, and through a
    // temporary file, so a bad reply or a crash never costs the copy we have. The data
    // folder is someone else's to create.
    std::error_code ec;
    // The error_code overload does not throw; a missing or unreadable folder skips the save but
    // still returns the fresh list.
    if (!dataDir.empty() && fs::is_directory(dataDir, ec)) {
      // The raw reply body is saved, not a re-encoding, so the offline copy decodes exactly as
      // this reply did.
      if (auto st = writeFileAtomic(file, reply->body); !st) {
        logLine("Failed to save the routing presets: " + st.error().message());
      }
    }
    return taken;
  }
  // The offline copy is read with the same cap as a reply; a copy that is missing, unreadable or
  // decodes to nothing falls through.
  if (!dataDir.empty()) {
    if (auto text = readFile(file, kPresetsReplyLimit)) {
      if (auto list = decodePresetsDocument(*text); !list.empty()) return list;
    }
  }
  // The last fallback, used when neither the network nor the saved copy gave a list.
  return Presets();
}

}  // namespace quillnet
