/*
 * Holds the endpoints and four HTTP clients: plain and pinned, each in an API and a download
 * variant. attempt is the single send path. It normalises the base and, for the fixed-IP backup,
 * builds the request with the named base and sends it through the pinned client; any other base
 * goes through the plain client. Also joins a base with a path, and escapes path segments and
 * queries.
 */
#include "service/service_client.h"

#include <algorithm>

#include "util/url.h"

namespace quillnet {

namespace {

// The pinned clients never use a proxy and dial the fixed IP for both the main site's name
// and the IP itself on the backup's port; every other address is dialled unchanged.
HttpClientOptions pinnedOptions(const ServiceEndpoints& e, const std::string& caFile,
                                std::chrono::milliseconds total,
                                std::chrono::milliseconds connect) {
  HttpClientOptions o;
  o.timeout = total;
  o.connectTimeout = connect;
  o.noProxy = true;
  o.caFile = caFile;
  // No pin is made when the fifth base was missing, did not split (port -1) or had an empty port
  // (0).
  if (!e.fixedIp.empty() && e.fixedPort > 0) {
    o.pins.push_back(HttpPin{e.mainSiteHost, e.fixedPort, e.fixedIp, e.fixedPort});
  }
  return o;
}

HttpClientOptions plainOptions(const std::string& caFile, std::chrono::milliseconds total) {
  HttpClientOptions o;
  o.timeout = total;
  o.caFile = caFile;  // proxy variables of the environment apply; the system proxy never does
  return o;
}

}  // namespace

// endpoints_ is declared before the clients, so it is already built when pinnedOptions reads it;
// moving that member below them would have pinnedOptions read an unbuilt value.
ServiceClient::ServiceClient(const Settings& settings, ServiceTimeouts t)
    : endpoints_(ServiceEndpoints::fromSettings(settings)),
      api_(plainOptions(settings.caFile, t.api)),
      pinnedApi_(pinnedOptions(endpoints_, settings.caFile, t.api, t.pinnedConnect)),
      download_(plainOptions(settings.caFile, t.download)),
      pinnedDownload_(pinnedOptions(endpoints_, settings.caFile, t.download, t.pinnedConnect)) {}

bool ServiceClient::isFixedIpBase(std::string_view base) const {
  // The emptiness check keeps an empty base from matching when there is no fixed-IP backup.
  return !endpoints_.fixedIpBase.empty() && normalizeBase(base) == endpoints_.fixedIpBase;
}

Result<HttpResponse> ServiceClient::attempt(const std::string& base, const RequestBuilder& build,
                                            const HttpClient& plain,
                                            const HttpClient& pinned) const {
  std::string b = normalizeBase(base);
  bool viaPin = isFixedIpBase(b);
  // The builder sees the named form, so the URL carries the main site's name while the pin sends
  // the connection to the IP.
  auto req = build(viaPin ? endpoints_.namedFixedBase : b);
  // A builder failure is returned before anything is sent.
  if (!req) return fail(req.error());
  return (viaPin ? pinned : plain).send(*req);
}

Result<HttpResponse> ServiceClient::doClientReq(const std::string& base,
                                                const RequestBuilder& build) const {
  return attempt(base, build, api_, pinnedApi_);
}

Result<HttpResponse> ServiceClient::doDownloadReq(const std::string& base,
                                                  const RequestBuilder& build) const {
  return attempt(base, build, download_, pinnedDownload_);
}

Result<std::string> joinServiceUrl(const std::string& base, std::string_view pathAndQuery) {
  const auto parts = splitUrl(base);
  if (!parts || (parts->scheme != "https" && parts->scheme != "http")) {
    return fail("parse \"" + base + "\": not an http(s) base URL");
  }
  if (parts->host.empty() || base.find_first_of(" \t\r\n") != std::string::npos) {
    return fail("parse \"" + base + "\": missing or invalid host");
  }
  return base + std::string(pathAndQuery);
}

std::string escapePathSegment(std::string_view text) {
  return percentEscape(text, "$&+:=@");
}

std::string encodeQuery(const std::vector<std::pair<std::string, std::string>>& pairs) {
  auto sorted = pairs;
  // A stable sort keeps repeated keys in their given order. The profile request's flags come out
  // as "adblock=1&family_safe=1" even though family_safe is added first.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : sorted) {
    if (!out.empty()) out += '&';
    out += urlQueryEscape(k);
    out += '=';
    out += urlQueryEscape(v);
  }
  return out;
}

}  // namespace quillnet
