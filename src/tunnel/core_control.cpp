#include "tunnel/core_control.h"

#include <nlohmann/json.hpp>

#include "core/lower_case.h"
#include "util/core_names.h"
#include "util/http_client.h"
#include "util/json.h"
#include "util/log.h"
#include "util/url.h"

namespace quillnet {
namespace {

std::string controlUrl(int port, std::string_view path) {
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  url += path;
  return url;
}

HttpClientOptions loopbackOptions(std::chrono::milliseconds timeout) {
  HttpClientOptions o;
  o.timeout = timeout;
  o.maxBodyBytes = kCoreReplyMaxBytes;
  o.noProxy = true;  // the proxy variables of the environment would apply even to 127.0.0.1
  o.followRedirects = false;
  return o;
}

// One client for every traffic sample; an HttpClient is safe to share between threads.
const HttpClient& statsClient() {
  static const HttpClient client(loopbackOptions(kCoreStatsTimeout));
  return client;
}

// Sums wrap around instead of overflowing: the counters are the core's, not ours to trust.
int64_t addWrapping(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

Result<Json> fetchObject(std::string_view path, int port) {
  auto reply = statsClient().get(controlUrl(port, path));
  if (!reply) return fail(reply.error());
  auto doc = parseJson(reply->body);
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return fail("core reply is not a JSON object", ErrorKind::kMalformed);
  return doc;
}

Result<CoreTotals> readXrayTotals(int port) {
  auto doc = fetchObject("/debug/vars", port);
  if (!doc) return fail(doc.error());
  CoreTotals t;
  auto stats = doc->find("stats");
  if (stats == doc->end() || !stats->is_object()) return t;
  auto outbound = stats->find("outbound");
  if (outbound == stats->end() || !outbound->is_object()) return t;
  for (const auto& [tag, counters] : outbound->items()) {
    int64_t uplink = 0;
    int64_t downlink = 0;
    readInt(counters, "uplink", uplink);
    readInt(counters, "downlink", downlink);
    if (tag == "block") {
      t.blocked = addWrapping(uplink, downlink);
    } else if (tag != "direct") {
      t.up = addWrapping(t.up, uplink);
      t.down = addWrapping(t.down, downlink);
    }
  }
  return t;
}

// A connection counts as blocked when its rule mentions blocking ("block", "adblock", ...)
// or when it ran through the block or the DNS-hijack outbound.
bool isBlocked(const Json& connection) {
  std::string rule;
  if (readString(connection, "rule", rule) &&
      toLowerUnicode(rule).find("block") != std::string::npos) {
    return true;
  }
  auto chains = connection.find("chains");
  if (chains == connection.end() || !chains->is_array()) return false;
  for (const auto& chain : *chains) {
    if (!chain.is_string()) continue;
    std::string lower = toLowerUnicode(chain.get<std::string>());
    if (lower == "block" || lower == "dns-out") return true;
  }
  return false;
}

Result<CoreTotals> readSingboxTotals(std::set<std::string>* seenBlocked, int port) {
  auto doc = fetchObject("/connections", port);
  if (!doc) return fail(doc.error());
  CoreTotals t;
  readInt(*doc, "uploadTotal", t.up);
  readInt(*doc, "downloadTotal", t.down);
  auto connections = doc->find("connections");
  if (seenBlocked && connections != doc->end() && connections->is_array()) {
    for (const auto& c : *connections) {
      if (!c.is_object() || !isBlocked(c)) continue;
      std::string id;
      if (readString(c, "id", id) && !id.empty()) seenBlocked->insert(std::move(id));
    }
  }
  if (seenBlocked) t.blocked = static_cast<int64_t>(seenBlocked->size());
  return t;
}

}  // namespace

bool clashSwitchProxy(std::string_view selectorTag, std::string_view serverTag, int port) {
  if (serverTag.empty()) return false;
  HttpRequest req;
  req.method = "PUT";
  req.url = controlUrl(port, "/proxies/" + urlEscapePathSegment(selectorTag));
  req.headers = {{"Content-Type", "application/json"}};
  req.body = encodeJson(Json{{"name", std::string(serverTag)}});
  // A fresh client per switch: a switch is rare and must not queue behind a slow sample.
  auto reply = HttpClient(loopbackOptions(kCoreSwitchTimeout)).send(req);
  return reply && reply->status >= 200 && reply->status <= 299;
}

void clashCloseConnections(int port) {
  HttpRequest req;
  req.method = "DELETE";
  req.url = controlUrl(port, "/connections");
  // Best effort: connections that stay open keep using the previous server until they end.
  auto reply = HttpClient(loopbackOptions(kCoreSwitchTimeout)).send(req);
  if (!reply) {
    logLine("Failed to close the core's connections: " + reply.error().message());
  } else if (reply->status < 200 || reply->status > 299) {
    logLine("Failed to close the core's connections: HTTP " + std::to_string(reply->status));
  }
}

Result<CoreTotals> readCoreTotals(std::string_view core, std::set<std::string>* seenBlocked,
                                  int port) {
  if (core == kXrayCore) return readXrayTotals(port);
  return readSingboxTotals(seenBlocked, port);
}

}  // namespace quillnet
