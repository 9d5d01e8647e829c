/*
 * Runs five steps in a fixed order: a name lookup, an API request to the mirrors, a TCP dial to
 * the service, a dial to the core's local proxy, and an end-to-end request. Each step fills a
 * DiagStep that is pushed whether it passed or not, and the report is stamped with wall-clock
 * seconds. The lookup and mirror steps share one deadline counted from the start of the run, while
 * the later steps each have their own time-out. Every step watches the stop token, so a shutdown
 * ends the remaining ones quickly.
 */
#include "tunnel/diagnostics.h"

#include <algorithm>
#include <utility>

#include "tunnel/e2e_check.h"
#include "util/http_client.h"
#include "util/socket.h"

namespace quillnet {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

int64_t millisSince(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

// Rounds the time left up, so a deadline 0.3 ms away still gives 1 ms; once it has passed this
// gives 0, which callers treat as expired.
milliseconds millisUntil(Clock::time_point deadline) {
  return std::max(milliseconds(0), std::chrono::ceil<milliseconds>(deadline - Clock::now()));
}

constexpr const char* kCanceled = "canceled";

void dnsStep(DiagStep& step, const std::vector<std::string>& bases, const DiagOptions& o,
             Clock::time_point runStart, Clock::time_point deadline) {
  const std::string host = diagDnsHost(bases, o.defaultHost);
  auto found = lookupHostUntil(host, deadline, o.stop, o.lookup);
  // Measured from runStart; as the first step this is the lookup's own time.
  step.LatencyMs = millisSince(runStart);
  if (!found) {
    step.Detail = found.error().message();
    return;
  }
  step.OK = true;
  // Reports the host and how many addresses it resolved to, for example "host → 2 IP".
  step.Detail = host + " → " + std::to_string(found->size()) + " IP";
}

void mirrorStep(DiagStep& step, const std::vector<std::string>& bases, const DiagOptions& o,
                Clock::time_point deadline) {
  const auto start = Clock::now();
  // This stays only when no base forms a valid URL; each failure overwrites it, so the last base
  // tried is the one reported.
  step.Detail = "нет доступных зеркал";
  for (const auto& base : bases) {
    std::string url(base);
    while (!url.empty() && url.back() == '/') url.pop_back();
    url += "/api/app/version";
    if (!parseBaseUrl(url)) continue;  // forms no request: skipped
    if (o.stop.stop_requested()) {
      step.Detail = kCanceled;
      break;
    }
    const milliseconds left = millisUntil(deadline);
    if (left.count() == 0) {
      // Every base after this one would meet the same passed deadline.
      step.Detail = "GET " + url + ": deadline exceeded";
      break;
    }
    HttpClientOptions options;
    // Uses the smaller of the two: with mirrorTimeout 5000 ms and 3000 ms left, this request gets
    // 3000 ms.
    options.timeout = std::min(o.mirrorTimeout, left);
    options.caFile = o.caFile;
    options.maxBodyBytes = 64 * 1024;  // only the status matters
    HttpRequest request;
    request.url = url;
    request.stop = o.stop;
    auto reply = HttpClient(options).send(request);
    if (!reply) {
      step.Detail = reply.error().message();
      continue;
    }
    // Only a 200 passes; any other status is recorded and the next base is tried.
    if (reply->status == 200) {
      step.OK = true;
      step.Detail = base;
      break;
    }
    step.Detail = base + " HTTP " + std::to_string(reply->status);
  }
  // The latency covers every base tried, not just the last one.
  step.LatencyMs = millisSince(start);
}

// Dials host:port within `timeout`. A name is resolved first with a deadline of its own, so
// a resolver that hangs cannot hold the run (or the program's shutdown) past the time-out.
Result<SocketHandle> dial(const std::string& host, int port, milliseconds timeout,
                          std::stop_token stop, const HostLookup& lookup) {
  const auto deadline = Clock::now() + timeout;
  // An IP literal is dialled as it is, with no lookup.
  std::vector<std::string> addresses{host};
  if (!isIpLiteral(host)) {
    auto found = lookupHostUntil(host, deadline, stop, lookup);
    if (!found) return fail(found.error().wrap("dial tcp " + joinHostPort(host, port)));
    addresses = std::move(*found);
  }
  // This error is returned only if the lookup gave an empty list.
  Error last("dial tcp " + joinHostPort(host, port) + ": no address", ErrorKind::kNetwork);
  for (const auto& address : addresses) {
    const milliseconds left = millisUntil(deadline);
    // Checked before each address, so a slow earlier attempt cannot carry the dial past the
    // deadline.
    if (left.count() == 0 || stop.stop_requested()) {
      return fail("dial tcp " + joinHostPort(host, port) + ": i/o timeout", ErrorKind::kTimeout);
    }
    auto s = connectTcp(address, port, left);
    if (s) return s;
    last = s.error();
  }
  return fail(last);
}

void dialStep(DiagStep& step, const std::string& host, int port, milliseconds timeout,
              const DiagOptions& o, const std::string& passedDetail) {
  const auto start = Clock::now();
  auto s = dial(host, port, timeout, o.stop, o.lookup);
  step.LatencyMs = millisSince(start);
  if (!s) {
    step.Detail = s.error().message();
    return;
  }
  // A completed connect is all the step needs, so the socket is closed at once.
  closeSocket(*s);
  step.OK = true;
  step.Detail = passedDetail;
}

}  // namespace

DiagReport RunDiagnostics(const std::vector<std::string>& bases, int proxyPort, bool running,
                          const DiagOptions& options) {
  const auto runStart = Clock::now();
  const auto deadline = runStart + options.lookupAndMirrorDeadline;
  std::vector<DiagStep> steps;

  DiagStep dns = diagStep(kDiagDnsId);
  dnsStep(dns, bases, options, runStart, deadline);
  steps.push_back(std::move(dns));

  DiagStep mirror = diagStep(kDiagMirrorId);
  mirrorStep(mirror, bases, options, deadline);
  steps.push_back(std::move(mirror));

  DiagStep tcp = diagStep(kDiagTcpId);
  // When no TCP target can be formed from the bases, the step is marked skipped and stays not OK.
  if (auto target = diagTcpTarget(bases)) {
    dialStep(tcp, target->host, target->port, options.tcpTimeout, options,
             joinHostPort(target->host, target->port));
  } else {
    tcp.Detail = "skipped";
  }
  steps.push_back(std::move(tcp));

  DiagStep core = diagStep(kDiagCoreId);
  // With no core running, this step passes and reports the idle state.
  if (running && proxyPort > 0) {
    dialStep(core, "127.0.0.1", proxyPort, options.coreTimeout, options,
             "127.0.0.1:" + std::to_string(proxyPort) + " активен");
  } else {
    core.OK = true;
    core.Detail = "VPN отключён (режим ожидания)";
  }
  steps.push_back(std::move(core));

  DiagStep e2e = diagStep(kDiagE2EId);
  if (options.stop.stop_requested()) {
    e2e.Detail = kCanceled;
  } else {
    // Through the core's inbound whenever one runs, TUN mode included.
    E2EResult r =
        CheckTunnelE2E(options.probeUrl, running ? proxyPort : 0, options.e2eTimeout, options.stop);
    e2e.OK = r.ok;
    e2e.LatencyMs = r.elapsedMs;
    e2e.Detail = r.detail;
  }
  steps.push_back(std::move(e2e));

  // Unix time in whole seconds.
  const int64_t ts = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  return finishDiagReport(std::move(steps), ts);
}

}  // namespace quillnet
