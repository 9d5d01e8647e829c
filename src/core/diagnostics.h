#pragma once
// The diagnostics report and the pure parts of a run: which host and port the steps aim at,
// the verdict and summary, and the report's JSON forms (for the page and for the upload).
// The steps themselves do network and live in tunnel/diagnostics.h.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace quillnet {

struct DiagStep {
  std::string ID;         // "id"
  std::string Name;       // "name": the title the page shows
  bool OK = false;        // "ok"
  int64_t LatencyMs = 0;  // "latency_ms": 0 when the step did not run
  std::string Detail;     // "detail": what was found, or the error's text
};

struct DiagReport {
  bool OK = false;  // "ok": every step passed
  std::vector<DiagStep> Steps;
  std::string Summary;  // "summary": "N/5 проверок пройдено"
  int64_t TS = 0;       // "ts": Unix seconds when the run finished
};

// The steps in run order, with their ids and titles.
inline constexpr std::string_view kDiagDnsId = "dns";
inline constexpr std::string_view kDiagMirrorId = "mirror";
inline constexpr std::string_view kDiagTcpId = "tcp";
inline constexpr std::string_view kDiagCoreId = "core";
inline constexpr std::string_view kDiagE2EId = "e2e";
inline constexpr int kDiagStepCount = 5;

// A fresh step with its id and title ("DNS разрешение", ...); empty title for an unknown id.
DiagStep diagStep(std::string_view id);

// The parts of a base URL the steps use. Only "scheme://[user@]host[:port][/...]" parses;
// the host comes without IPv6 brackets, the port as written (empty when none).
struct BaseUrlParts {
  std::string scheme;
  std::string host;
  std::string port;
};
std::optional<BaseUrlParts> parseBaseUrl(std::string_view url);

// Whether `host` is an IPv4 or IPv6 literal (without brackets).
bool isIpLiteral(std::string_view host);

// The name the "dns" step resolves: the first base's host when it parses and is a name,
// else `defaultHost` (the default API base's host), so a fixed-IP first base still tests
// the resolver.
std::string diagDnsHost(const std::vector<std::string>& bases, const std::string& defaultHost);

// Host and port the "tcp" step dials: the first base's host and its port, or 443 for https
// and 80 otherwise. None when there is no usable first base.
struct DialTarget {
  std::string host;
  int port = 0;
};
std::optional<DialTarget> diagTcpTarget(const std::vector<std::string>& bases);

// "host:port", the host in brackets when it is IPv6.
std::string joinHostPort(const std::string& host, int port);

// Counts the passed steps, writes the summary and the verdict, and stamps `ts`.
DiagReport finishDiagReport(std::vector<DiagStep> steps, int64_t ts);

// {"id", "name", "ok", "latency_ms", "detail"} and {"ok", "steps", "summary", "ts"}, in that
// order.
OrderedJson toJson(const DiagStep& step);
OrderedJson toJson(const DiagReport& report);

// What is sent to the service: "app_version", "core", "log" (the recent lines of the log,
// already redacted), "net_type" "desktop", "ok", "platform", "steps" and "summary", keys in
// ascending order (the steps keep their own order), compact.
std::string encodeDiagUpload(const DiagReport& report, std::string_view core,
                             std::string_view platform, std::string_view appVersion,
                             const std::vector<std::string>& logLines);

}  // namespace quillnet
