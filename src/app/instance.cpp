/*
 * Lets a start that lost the instance lock reach the instance already serving.
 * handOverToRunningInstance reads the page address from the data folder and probes it with
 * instanceAnswers, which builds its client from instanceClientOptions and its headers from
 * instanceHeaders. It opens the window once the probe answers, and the notice functions build the
 * lines printed on standard output.
 */
#include "app/instance.h"

#include <algorithm>
#include <thread>

#include "app/data_dir.h"

namespace quillnet {

HttpClientOptions instanceClientOptions(std::chrono::milliseconds timeout) {
  HttpClientOptions opts;
  opts.timeout = timeout;
  opts.noProxy = true;  // loopback: proxy variables from the environment must not apply
  opts.followRedirects = false;
  return opts;
}

HttpHeaders instanceHeaders(const PageAddress& address) {
  HttpHeaders headers;
  if (!address.key.empty()) headers.emplace_back(std::string(kAccessKeyHeader), address.key);
  return headers;
}

bool instanceAnswers(const PageAddress& address, std::chrono::milliseconds timeout) {
  HttpClient client(instanceClientOptions(timeout));
  HttpRequest req;
  // Only the status counts: a refused, failed or timed-out send gives no response and reads as no
  // answer.
  req.url = address.base + "/api/state";
  req.headers = instanceHeaders(address);
  req.maxBodyBytes = 1;  // the body is not read
  auto resp = client.send(req);
  return resp && resp->status == 200;
}

bool handOverToRunningInstance(const std::string& dataDir,
                               const std::function<void(const std::string&)>& openWindow,
                               const HandOverOptions& options) {
  // The deadline is fixed once, so the time each probe takes is spent from the wait too.
  const auto deadline = std::chrono::steady_clock::now() + options.wait;
  for (;;) {
    if (auto address = parsePageAddress(readUIURL(dataDir));
        address && instanceAnswers(*address, options.probeTimeout)) {
      openWindow(address->full);
      return true;
    }
    const auto now = std::chrono::steady_clock::now();
    // Checked only after a probe, so even a zero wait makes one attempt.
    if (now >= deadline) return false;
    // The holder says nothing when it starts serving; its marker is looked at again soon.
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(options.retry, deadline - now));
  }
}

std::string servingNotice(std::string_view pageUrl) {
  return "Quillnet is running at " + std::string(pageUrl) +
         " - open it in a browser; Ctrl-C stops it.";
}

std::string handedOverNotice(std::string_view pageUrl) {
  return "Quillnet is already running at " + std::string(pageUrl);
}

}  // namespace quillnet
