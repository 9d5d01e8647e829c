#include "util/http_client.h"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "util/build_info.h"
#include "util/strings.h"

namespace quillnet {
namespace {

// ---- process-wide libcurl set-up ----------------------------------------------------

// curl_global_init is not thread-safe and must run before any handle exists; every
// request passes through here first.
const std::optional<Error>& curlGlobalError() {
  static std::once_flag once;
  static std::optional<Error> error;
  std::call_once(once, [] {
    CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) {
      error = Error(std::string("initialising libcurl: ") + curl_easy_strerror(rc));
    }
  });
  return error;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool slistAppend(Slist& list, const std::string& item) {
  curl_slist* grown = curl_slist_append(list.get(), item.c_str());
  if (grown == nullptr) return false;  // the old list is untouched and still owned
  (void)list.release();
  list.reset(grown);
  return true;
}

// ---- text helpers ---------------------------------------------------------------------

// A header line as libcurl hands it over (with its CRLF), or its error text (with a line
// break): HTTP's white space around it and the line's end removed.
std::string_view trimLine(std::string_view s) {
  return trimHttpSpace(trimRightChars(s, "\r\n"));
}

// RFC 9110 token characters: method names and header field names.
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// A value with CR, LF or NUL would let one header smuggle others into the request.
bool isSafeHeaderValue(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool hasHeader(const HttpHeaders& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return equalsIgnoreAsciiCase(h.first, name); });
}

// ---- callbacks --------------------------------------------------------------------------

struct BodySink {
  CURL* handle = nullptr;  // the transfer, for the length its reply announces
  std::string body;
  size_t cap = 0;
  bool truncated = false;
};

// Keeps at most `cap` bytes. Returning less than was offered makes libcurl abort the
// transfer at once, so nothing past the cap is read on; send() turns that abort back into
// a success with the flag set.
// Both callbacks run inside libcurl's C frames, which an exception must not cross: a
// failed allocation aborts the transfer instead.
size_t onBody(char* data, size_t size, size_t count, void* userdata) try {
  auto* sink = static_cast<BodySink*>(userdata);
  const size_t len = size * count;
  if (sink->body.empty()) {
    // Room for the whole body at once when the reply says how long it is: a profile of a
    // megabyte would otherwise be copied a dozen times as the text grows. Within the cap,
    // since a hostile length must not make us allocate.
    curl_off_t announced = -1;
    if (curl_easy_getinfo(sink->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) ==
            CURLE_OK &&
        announced > 0) {
      sink->body.reserve(
          static_cast<size_t>(std::min<curl_off_t>(announced, static_cast<curl_off_t>(sink->cap))));
    }
  }
  const size_t room = sink->cap - sink->body.size();
  if (len <= room) {
    sink->body.append(data, len);
    return len;
  }
  sink->body.append(data, room);
  sink->truncated = true;
  return 0;
} catch (...) {
  return 0;
}

// Called once per header line, for every reply libcurl reads (1xx, redirects, the final
// one). A status line starts a new reply, so only the final reply's headers remain.
size_t onHeader(char* data, size_t size, size_t count, void* userdata) try {
  auto* headers = static_cast<HttpHeaders*>(userdata);
  const size_t len = size * count;
  std::string_view line(data, len);
  if (line.rfind("HTTP/", 0) == 0) {
    headers->clear();
    return len;
  }
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    // Obsolete line folding: the line continues the previous header's value.
    std::string_view more = trimLine(line);
    if (!headers->empty() && !more.empty()) {
      headers->back().second.append(" ").append(more);
    }
    return len;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;  // the blank line ending the block
  headers->emplace_back(std::string(trimLine(line.substr(0, colon))),
                        std::string(trimLine(line.substr(colon + 1))));
  return len;
} catch (...) {
  return 0;
}

int addPemCertificates(X509_STORE* store, std::string_view pem);

// Where the system's roots are unknown, libcurl loads them itself and this adds the extra
// certificates to its store, widening the trust instead of replacing it.
CURLcode addExtraCertificates(CURL*, void* sslCtx, void* userdata) {
  const auto* pem = static_cast<const std::string*>(userdata);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslCtx));
  if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
  return addPemCertificates(store, *pem) > 0 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

// ---- request set-up ---------------------------------------------------------------------

// Collects the first failure among many curl_easy_setopt calls.
class Setter {
 public:
  explicit Setter(CURL* h) : h_(h) {}
  template <class T>
  void operator()(CURLoption option, T value) {
    CURLcode rc = curl_easy_setopt(h_, option, value);
    if (rc != CURLE_OK && first_ == CURLE_OK) first_ = rc;
  }
  CURLcode result() const { return first_; }

 private:
  CURL* h_;
  CURLcode first_ = CURLE_OK;
};

// Non-zero aborts the transfer.
int onProgress(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::stop_token*>(data)->stop_requested() ? 1 : 0;
}

Error canceledError() {
  return Error("request canceled", ErrorKind::kCanceled);
}

ErrorKind kindOf(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::kTimeout;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_UNKNOWN_OPTION:
    case CURLE_FAILED_INIT:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_SSL_CACERT_BADFILE:
      return ErrorKind::kGeneric;
    default:
      return ErrorKind::kNetwork;
  }
}

Error transportError(CURLcode rc, const char* detail) {
  std::string message = curl_easy_strerror(rc);
  if (detail != nullptr && *detail != '\0') {
    std::string_view d = trimLine(detail);
    if (d != message) message.append(": ").append(d);
  }
  return Error(std::move(message), kindOf(rc));
}

std::string pinEntry(const HttpPin& pin) {
  std::string ip = pin.ip;
  if (ip.find(':') != std::string::npos && ip.front() != '[') ip = "[" + ip + "]";
  std::string s = pin.host + ":";
  if (pin.port > 0) s += std::to_string(pin.port);
  s += ":" + ip + ":";
  if (pin.ipPort > 0) s += std::to_string(pin.ipPort);
  return s;
}

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

// Calls `each` for every PEM certificate in `pem`; returns how many there were.
template <class Fn>
int forEachPemCertificate(std::string_view pem, Fn&& each) {
  if (pem.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return 0;
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  int count = 0;
  while (bio) {
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (cert == nullptr) break;
    each(cert);
    X509_free(cert);
    ++count;
  }
  // The read that ends the loop leaves "no start line" queued; libcurl reads this
  // thread's error queue when it reports TLS failures, so leave it clean.
  ERR_clear_error();
  return count;
}

// OpenSSL fills a certificate's decoded-extensions cache on first use, and some readers
// look at it without the certificate's lock. Filling it before the certificate is shared
// between threads leaves only reads for the handshakes.
void fillExtensionCache(X509* cert) {
  X509_check_purpose(cert, -1, 0);
}

// A certificate already in the store is not an error since OpenSSL 1.1.1.
int addPemCertificates(X509_STORE* store, std::string_view pem) {
  return forEachPemCertificate(pem, [store](X509* cert) {
    fillExtensionCache(cert);
    X509_STORE_add_cert(store, cert);
  });
}

Result<std::string> readTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(std::string(std::strerror(errno)), ErrorKind::kNotFound);
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return fail(std::string("read error"));
  return text.str();
}

struct X509Deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};

// Whether libcurl names roots of its own (a bundle that can be read, or a folder), without
// reading them: the bundle is about 150 certificates, and parsing them costs tens of
// milliseconds of CPU and a megabyte kept, which a start that makes no TLS connection
// (or not yet) should not pay.
bool systemRootsNamed() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr) return false;
  if (info->capath != nullptr && *info->capath != '\0') return true;
  if (info->cainfo == nullptr) return false;
  std::ifstream bundle(info->cainfo, std::ios::binary);
  return bundle.good();
}

// The roots libcurl would trust by default: its compiled-in bundle and folder, parsed
// once for the whole process, when the first TLS connection needs them.
struct SystemRoots {
  std::vector<std::unique_ptr<X509, X509Deleter>> certs;
  std::string folder;
};

const SystemRoots& systemRoots() {
  static SystemRoots roots;
  static std::once_flag once;
  std::call_once(once, [] {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (info == nullptr) return;
    if (info->cainfo != nullptr) {
      if (auto pem = readTextFile(info->cainfo)) {
        forEachPemCertificate(*pem, [](X509* cert) {
          fillExtensionCache(cert);
          if (X509_up_ref(cert) == 1) roots.certs.emplace_back(cert);
        });
      }
    }
    if (info->capath != nullptr) roots.folder = info->capath;
  });
  return roots;
}

// ---- the steps of a request ----------------------------------------------------------

// Refuses what would put a malformed request on the wire.
Status checkRequest(const HttpRequest& request) {
  const std::string& method = request.method;
  if (!isToken(method)) return fail("invalid HTTP method \"" + method + "\"");
  if ((method == "GET" || method == "HEAD") && !request.body.empty()) {
    return fail(method + " request with a body");
  }
  for (const auto& [name, value] : request.headers) {
    if (!isToken(name) || !isSafeHeaderValue(value)) {
      return fail("invalid HTTP header \"" + name + "\"");
    }
  }
  return {};
}

// The way to the server: the proxy choice and the pinned addresses.
Status setRoute(Setter& set, const HttpClientOptions& options, Slist& pinList) {
  if (options.proxy) {
    set(CURLOPT_PROXY, options.proxy->c_str());
    // An empty list overrides no_proxy from the environment: the explicit proxy carries
    // everything. (NOPROXY "*" would switch the explicit proxy off as well.)
    set(CURLOPT_NOPROXY, "");
  } else if (options.noProxy) {
    // An empty proxy string disables proxies, the environment's included.
    set(CURLOPT_PROXY, "");
  }
  if (!options.pins.empty()) {
    for (const HttpPin& pin : options.pins) {
      if (!slistAppend(pinList, pinEntry(pin))) return fail("out of memory");
    }
    set(CURLOPT_CONNECT_TO, pinList.get());
  }
  return {};
}

// What the connection trusts: the client's shared store, handed over by `sharedStore` with
// `storeData` (null when the system's roots are unknown), or else libcurl's defaults plus
// `extraPem`.
Status setTrust(CURL* h, Setter& set, curl_ssl_ctx_callback sharedStore, void* storeData,
                std::string& extraPem) {
  // libcurl's own store cache lives in the handle, which serves one request only.
  set(CURLOPT_CA_CACHE_TIMEOUT, 0L);
  // The trust hooks need libcurl's OpenSSL backend; with another one only the system's
  // roots can be had, and an extra CA file is refused rather than silently ignored.
  if (sharedStore != nullptr || !extraPem.empty()) {
    const bool shared = sharedStore != nullptr;
    CURLcode rc = shared ? curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, sharedStore)
                         : curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &addExtraCertificates);
    if (rc == CURLE_OK) {
      if (shared) {
        // Nothing for libcurl to load: the shared store replaces its empty one.
        set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
        set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
        set(CURLOPT_SSL_CTX_DATA, storeData);
      } else {
        set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(&extraPem));
      }
    } else if (!extraPem.empty()) {
      return fail("an extra CA file needs libcurl built with OpenSSL");
    }
  }
  // Without it libcurl's OpenSSL backend trusts nothing on Windows: the roots are in the
  // system store, which libcurl copies into the connection's store before the handshake,
  // beside the extra certificates added above.
  if constexpr (kRootsInSystemStore) {
    set(CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  }
  return {};
}

// The method and its body. True when a body (maybe empty) is sent.
bool setMethod(Setter& set, const HttpRequest& request) {
  const std::string& method = request.method;
  if (method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
    return false;
  }
  if (method == "HEAD") {
    // NOBODY makes a real HEAD; CUSTOMREQUEST "HEAD" would wait for a body that never
    // comes.
    set(CURLOPT_NOBODY, 1L);
    return false;
  }
  if (method != "POST") set(CURLOPT_CUSTOMREQUEST, method.c_str());
  // POST, PUT and PATCH always state their length, even when zero; other methods only
  // carry a body when given one.
  const bool sendsBody =
      method == "POST" || method == "PUT" || method == "PATCH" || !request.body.empty();
  if (sendsBody) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    set(CURLOPT_POSTFIELDS, request.body.data());
  }
  return sendsBody;
}

// The caller's headers, and nothing libcurl would add to a body of its own accord.
Status setHeaders(Setter& set, const HttpRequest& request, bool sendsBody, Slist& headerList) {
  for (const auto& [name, value] : request.headers) {
    // libcurl reads "Name:" as "remove this header"; "Name;" sends it empty.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    if (!slistAppend(headerList, line)) return fail("out of memory");
  }
  if (sendsBody) {
    // libcurl would add a form Content-Type of its own and, for large bodies, an
    // "Expect: 100-continue" that costs a round trip; send only what the caller set.
    if (!hasHeader(request.headers, "Content-Type") && !slistAppend(headerList, "Content-Type:")) {
      return fail("out of memory");
    }
    if (!hasHeader(request.headers, "Expect") && !slistAppend(headerList, "Expect:")) {
      return fail("out of memory");
    }
  }
  if (headerList) set(CURLOPT_HTTPHEADER, headerList.get());
  return {};
}

// The reply of a finished transfer.
HttpResponse takeResponse(CURL* h, HttpHeaders headers, BodySink& sink) {
  HttpResponse response;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  char* effective = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK &&
      effective != nullptr) {
    response.effectiveUrl = effective;
  }
  response.headers = std::move(headers);
  response.body = std::move(sink.body);
  response.truncated = sink.truncated;
  return response;
}

}  // namespace

// What a client trusts: the system's roots plus the extra CA file. The extra file is read
// on the first request rather than in the constructor, so a client that never sends pays
// nothing and a bad file is reported by send(); the store of roots is built when the
// first TLS connection is set up.
struct HttpClient::Trust {
  std::string caFile;
  std::once_flag once;
  std::optional<Error> error;
  // Whether the system's roots are known: the store below then holds them and the extra
  // certificates. Otherwise libcurl loads its defaults and `extraPem` is added to them per
  // connection.
  bool shared = false;
  std::string extraPem;

  std::once_flag storeOnce;
  X509_STORE* store = nullptr;  // null until built, or when it could not be

  ~Trust() { X509_STORE_free(store); }

  void build() {
    if (!caFile.empty()) {
      auto pem = readTextFile(caFile);
      if (!pem) {
        error = pem.error().wrap("reading CA file " + caFile);
        return;
      }
      if (forEachPemCertificate(*pem, [](X509*) {}) == 0) {
        error = Error("CA file " + caFile + " holds no PEM certificate");
        return;
      }
      extraPem = std::move(*pem);
    }
    shared = systemRootsNamed();
  }

  X509_STORE* sharedStore() {
    std::call_once(storeOnce, [this] { store = buildStore(); });
    return store;
  }

  X509_STORE* buildStore() const {
    const SystemRoots& roots = systemRoots();
    X509_STORE* made = X509_STORE_new();
    if (made == nullptr) return nullptr;
    for (const auto& cert : roots.certs) X509_STORE_add_cert(made, cert.get());
    if (!roots.folder.empty()) {
      X509_LOOKUP* lookup = X509_STORE_add_lookup(made, X509_LOOKUP_hash_dir());
      if (lookup != nullptr) X509_LOOKUP_add_dir(lookup, roots.folder.c_str(), X509_FILETYPE_PEM);
    }
    addPemCertificates(made, extraPem);
    // As libcurl does by default: a trusted intermediate or leaf may end the chain.
    X509_STORE_set_flags(made, X509_V_FLAG_PARTIAL_CHAIN);
    ERR_clear_error();
    return made;
  }

  // Hands the connection the client's store of trusted roots, built once, so a handshake
  // does not parse the system bundle again (tens of milliseconds each time). An
  // X509_STORE is safe to share between connections on many threads.
  static CURLcode useSharedStore(CURL*, void* sslCtx, void* userdata) {
    X509_STORE* made = static_cast<Trust*>(userdata)->sharedStore();
    if (made == nullptr || X509_STORE_up_ref(made) != 1) return CURLE_OUT_OF_MEMORY;
    SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(sslCtx), made);  // takes the reference
    return CURLE_OK;
  }
};

// ---- HttpResponse -----------------------------------------------------------------------

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoreAsciiCase(key, name)) return value;
  }
  return {};
}

// ---- HttpClient -------------------------------------------------------------------------

HttpClient::HttpClient(HttpClientOptions options)
    : options_(std::move(options)), trust_(std::make_shared<Trust>()) {
  trust_->caFile = options_.caFile;
}

Result<HttpResponse> HttpClient::get(std::string url, HttpHeaders headers) const {
  HttpRequest request;
  request.url = std::move(url);
  request.headers = std::move(headers);
  return send(request);
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
  if (const auto& err = curlGlobalError()) return fail(*err);
  Trust& trust = *trust_;
  std::call_once(trust.once, [&trust] { trust.build(); });
  if (trust.error) return fail(*trust.error);
  if (auto checked = checkRequest(request); !checked) return fail(checked.error());

  // Lists first, so they outlive the handle that points into them.
  Slist headerList;
  Slist pinList;
  EasyHandle handle(curl_easy_init());
  if (!handle) return fail("creating a libcurl handle failed");
  CURL* h = handle.get();
  char errorText[CURL_ERROR_SIZE] = {};
  BodySink sink;
  sink.handle = h;
  sink.cap = request.maxBodyBytes.value_or(options_.maxBodyBytes);
  HttpHeaders replyHeaders;

  Setter set(h);
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);  // signals for DNS time-outs are unsafe with threads
  set(CURLOPT_ERRORBUFFER, errorText);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, options_.followRedirects ? 1L : 0L);
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connectTimeout.count()));
  set(CURLOPT_WRITEFUNCTION, &onBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&sink));
  set(CURLOPT_HEADERFUNCTION, &onHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&replyHeaders));
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!options_.userAgent.empty()) set(CURLOPT_USERAGENT, options_.userAgent.c_str());

  if (auto routed = setRoute(set, options_, pinList); !routed) return fail(routed.error());
  curl_ssl_ctx_callback sharedStore = trust.shared ? &Trust::useSharedStore : nullptr;
  if (auto trusted = setTrust(h, set, sharedStore, &trust, trust.extraPem); !trusted) {
    return fail(trusted.error());
  }
  const bool sendsBody = setMethod(set, request);
  if (auto headed = setHeaders(set, request, sendsBody, headerList); !headed) {
    return fail(headed.error());
  }
  if (request.stop.stop_possible()) {
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &onProgress);
    set(CURLOPT_XFERINFODATA, const_cast<void*>(static_cast<const void*>(&request.stop)));
  }
  if (set.result() != CURLE_OK) {
    return fail(std::string("setting up the request: ") + curl_easy_strerror(set.result()));
  }

  if (request.stop.stop_requested()) return fail(canceledError());
  CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_ABORTED_BY_CALLBACK && request.stop.stop_requested()) {
    return fail(canceledError());
  }
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.truncated)) {
    return fail(transportError(rc, errorText));
  }
  return takeResponse(h, std::move(replyHeaders), sink);
}

}  // namespace quillnet
