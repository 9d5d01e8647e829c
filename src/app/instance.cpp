#include "app/instance.h"

#include "app/data_dir.h"
#include "util/http_client.h"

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
  req.url = url + "/api/state";
  req.maxBodyBytes = 1;  // the body is not read
  auto resp = client.send(req);
  if (!resp || resp->status != 200) return false;
  openWindow(url);
  return true;
}

}  // namespace quillnet
