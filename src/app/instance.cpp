#include "app/instance.h"

#include <algorithm>
#include <thread>

#include "app/data_dir.h"
#include "util/http_client.h"
#include "util/strings.h"

namespace quillnet {

namespace {

constexpr std::string_view kLoopbackPrefix = "http://127.0.0.1:";
constexpr std::string_view kKeyQuery = "/?k=";

bool allOf(std::string_view s, std::string_view chars) {
  return !s.empty() && s.find_first_not_of(chars) == std::string_view::npos;
}

}  // namespace

std::optional<PageAddress> parsePageAddress(std::string_view text) {
  text = trimSpace(text);
  if (text.rfind(kLoopbackPrefix, 0) != 0) return std::nullopt;
  std::string_view rest = text.substr(kLoopbackPrefix.size());
  const size_t portEnd = std::min(rest.find('/'), rest.size());
  const std::string_view port = rest.substr(0, portEnd);
  if (!allOf(port, "0123456789") || port.size() > 5) return std::nullopt;
  const std::string_view tail = rest.substr(portEnd);
  PageAddress out;
  out.full = std::string(text);
  out.base = std::string(text.substr(0, kLoopbackPrefix.size() + portEnd));
  if (tail.empty()) return out;
  // The key is ours to check: only the form the program writes is followed.
  if (tail.rfind(kKeyQuery, 0) != 0) return std::nullopt;
  const std::string_view key = tail.substr(kKeyQuery.size());
  if (!allOf(key, "0123456789abcdef")) return std::nullopt;
  out.key = std::string(key);
  return out;
}

bool instanceAnswers(const PageAddress& address, std::chrono::milliseconds timeout) {
  HttpClientOptions opts;
  opts.timeout = timeout;
  opts.noProxy = true;  // loopback: proxy variables from the environment must not apply
  opts.followRedirects = false;
  HttpClient client(opts);
  HttpRequest req;
  req.url = address.base + "/api/state";
  if (!address.key.empty()) req.headers = {{std::string(kAccessKeyHeader), address.key}};
  req.maxBodyBytes = 1;  // the body is not read
  auto resp = client.send(req);
  return resp && resp->status == 200;
}

bool handOverToRunningInstance(const std::string& dataDir,
                               const std::function<void(const std::string&)>& openWindow,
                               const HandOverOptions& options) {
  const auto deadline = std::chrono::steady_clock::now() + options.wait;
  for (;;) {
    if (auto address = parsePageAddress(readUIURL(dataDir));
        address && instanceAnswers(*address, options.probeTimeout)) {
      openWindow(address->full);
      return true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // The holder says nothing when it starts serving; its marker is looked at again soon.
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(options.retry, deadline - now));
  }
}

}  // namespace quillnet
