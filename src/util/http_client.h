#pragma once
// HTTP(S) requests over libcurl. A client holds only its options: every request gets its
// own easy handle, so one client can be shared by any number of threads at once.
//
// A reply with any status (404, 500, ...) is a successful result here; only transport
// failures (refused, reset, DNS, TLS, time-out) are errors. Callers decide which statuses
// they accept.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace quillnet {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Connections to host:port are made to ip:ipPort instead, while the TLS name (SNI), the
// certificate check and the Host header stay those of `host`. An empty host matches any
// host, and a port of 0 matches any port (respectively keeps the URL's port). `ip` may be
// an IPv6 literal, with or without brackets.
struct HttpPin {
  std::string host;
  int port = 0;
  std::string ip;
  int ipPort = 0;
};

inline constexpr size_t kDefaultMaxBodyBytes = size_t{16} << 20;
inline constexpr long kMaxRedirects = 10;

struct HttpClientOptions {
  // Whole exchange, from resolving to the last body byte; 0 means no limit.
  std::chrono::milliseconds timeout{0};
  // Until the connection (TLS included) stands; 0 leaves libcurl's default of 300 s, and
  // `timeout` bounds the connect phase too.
  std::chrono::milliseconds connectTimeout{0};
  // Bodies longer than this are cut here and flagged `truncated`; a request may override.
  size_t maxBodyBytes = kDefaultMaxBodyBytes;
  // Explicit HTTP proxy ("http://127.0.0.1:20808"). Every request goes through it, whatever
  // the proxy environment variables say (no_proxy included).
  std::optional<std::string> proxy;
  // Without an explicit proxy: true ignores the proxy environment variables and connects
  // directly; false (the default) lets http_proxy, https_proxy, no_proxy, ... apply.
  bool noProxy = false;
  std::vector<HttpPin> pins;
  // PEM file of extra trusted certificates, added to the system's trusted roots.
  std::string caFile;
  std::string userAgent;        // empty: no User-Agent header
  bool followRedirects = true;  // up to kMaxRedirects, http and https only
};

struct HttpRequest {
  // GET, HEAD, POST, PUT, DELETE, or another method token (sent as is).
  std::string method = "GET";
  std::string url;
  // Sent in order. A header with an empty value is sent empty. No Content-Type is added
  // on the caller's behalf.
  HttpHeaders headers;
  // Sent for every method except GET and HEAD (where it must be empty).
  std::string body;
  std::optional<size_t> maxBodyBytes;  // overrides the client's cap
  // Asking this token to stop ends the exchange within about a second (libcurl looks at it
  // between reads, and at least once a second while nothing arrives) with an error of kind
  // kCanceled.
  std::stop_token stop{};
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;  // of the final reply, after redirects, in arrival order
  std::string body;
  bool truncated = false;    // the body went on past the cap and was cut at it
  std::string effectiveUrl;  // last URL fetched (differs from the request's after redirects)

  // First header of that name, compared without regard to case; empty when absent.
  std::string header(std::string_view name) const;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});

  // Transport failures are errors of kind kTimeout (a time-out passed) or kNetwork
  // (connection, TLS or protocol failure). A malformed request or a CA file without
  // certificates is kGeneric, a missing CA file kNotFound; neither sends anything.
  Result<HttpResponse> send(const HttpRequest& request) const;
  Result<HttpResponse> get(std::string url, HttpHeaders headers = {}) const;

  const HttpClientOptions& options() const { return options_; }

 private:
  struct Trust;

  HttpClientOptions options_;
  // The trusted roots, built on first use and shared by every request and copy.
  std::shared_ptr<Trust> trust_;
};

}  // namespace quillnet
