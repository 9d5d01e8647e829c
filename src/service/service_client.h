#pragma once
// The frame every call to the service goes through: four shared HTTP clients and one
// attempt against one base address. The fixed-IP backup is addressed by the main site's
// name (request line, Host, TLS name and certificate check) while the connection goes
// straight to the IP.

#include <chrono>
#include <functional>
#include <string>

#include "service/endpoints.h"
#include "util/http_client.h"
#include "util/settings.h"

namespace quillnet {

struct ServiceTimeouts {
  std::chrono::milliseconds api{8000};
  std::chrono::milliseconds download{120000};
  std::chrono::milliseconds pinnedConnect{6000};
};

inline constexpr std::string_view kAppName = "Quillnet-Desktop";

// Builds the operation's request for one base address.
using RequestBuilder = std::function<Result<HttpRequest>(const std::string& base)>;

class ServiceClient {
 public:
  ServiceClient(const Settings& settings, ServiceTimeouts timeouts = {});

  const ServiceEndpoints& endpoints() const { return endpoints_; }
  std::vector<std::string> candidates(const std::string& dataDir,
                                      const std::string& preferredBase) const {
    return candidateEndpoints(dataDir, preferredBase, endpoints_);
  }

  // One attempt against `base` with the API clients. A builder error is returned without
  // sending anything.
  Result<HttpResponse> doClientReq(const std::string& base, const RequestBuilder& build) const;
  // The same for downloads from the service's mirrors (longer time-out).
  Result<HttpResponse> doDownloadReq(const std::string& base, const RequestBuilder& build) const;

  // Whether `base` is the fixed-IP backup (trailing "/" ignored).
  bool isFixedIpBase(std::string_view base) const;

  const HttpClient& apiClient() const { return api_; }
  const HttpClient& pinnedAPIClient() const { return pinnedApi_; }
  const HttpClient& downloadClient() const { return download_; }
  const HttpClient& pinnedDownloadClient() const { return pinnedDownload_; }

 private:
  Result<HttpResponse> attempt(const std::string& base, const RequestBuilder& build,
                               const HttpClient& plain, const HttpClient& pinned) const;

  ServiceEndpoints endpoints_;
  HttpClient api_;
  HttpClient pinnedApi_;
  HttpClient download_;
  HttpClient pinnedDownload_;
};

// base + pathAndQuery, after checking that base is an http(s) URL with a host.
Result<std::string> joinServiceUrl(const std::string& base, std::string_view pathAndQuery);

// Percent-encodes text for use as one URL path segment (letters, digits and "-_.~$&+:=@"
// stay as they are).
std::string escapePathSegment(std::string_view text);

// Form encoding of key/value pairs: keys in byte order, values escaped, blank as "+".
std::string encodeQuery(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace quillnet
