#include "app/instance.h"

#include "app/data_dir.h"
#include "util/http_client.h"
#include "util/page_address.h"

namespace quillnet {

bool checkExistingInstance(const std::string& dataDir,
                           const std::function<void(const std::string&)>& openWindow,
                           std::chrono::milliseconds timeout) {
  std::string url = readUIURL(dataDir);
  if (url.rfind("http://127.0.0.1:", 0) != 0) return false;
  HttpClientOptions opts;
  opts.timeout = timeout;
  opts.noProxy = true;  // loopback: proxy variables from the environment must not apply
  opts.followRedirects = false;
  HttpClient client(opts);
  HttpRequest req;
  // The marker holds the window's address with the access key; the probe presents the key
  // in its header.
  const PageAddress address = splitPageAddress(url);
  req.url = address.base + "/api/state";
  req.headers.emplace_back(std::string(kAccessKeyHeader), address.key);
  req.maxBodyBytes = 1;  // the body is not read
  auto resp = client.send(req);
  if (!resp || resp->status != 200) return false;
  openWindow(url);
  return true;
}

}  // namespace quillnet
