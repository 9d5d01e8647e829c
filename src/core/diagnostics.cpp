/*
 * Holds the pure steps of a diagnostics run. diagStep makes a blank step with its title.
 * parseBaseUrl checks the pieces that splitUrl returns, using local IPv4 and IPv6 literal parsers.
 * diagDnsHost and diagTcpTarget read only the first base URL, and both build on parseBaseUrl.
 * finishDiagReport gives the verdict, and the toJson overloads and encodeDiagUpload render the
 * finished report for the page and for the upload.
 */
#include "core/diagnostics.h"

#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "util/strings.h"
#include "util/url.h"

namespace quillnet {

DiagStep diagStep(std::string_view id) {
  // A function-local static, built on first use. Its keys are views of the id constants, so a
  // lookup by any equal text finds the title.
  static const std::map<std::string_view, std::string_view> kNames = {
      {kDiagDnsId, "DNS разрешение"},
      {kDiagMirrorId, "Доступ к API и зеркалам"},
      {kDiagTcpId, "TCP рукопожатие"},
      {kDiagCoreId, "Локальное ядро VPN"},
      {kDiagE2EId, "Выход в интернет (E2E 204)"},
  };
  DiagStep s;
  s.ID = std::string(id);
  // An id not in the table still gets a step, with only its ID set and an empty Name.
  if (auto it = kNames.find(id); it != kNames.end()) s.Name = std::string(it->second);
  return s;
}

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// The first character must be a letter, and the rest may be letters, digits, '+', '-' or '.'. For
// example, "https" passes, while "1http" and "" fail.
bool validScheme(std::string_view s) {
  if (s.empty()) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(s.front())) return false;
  for (char c : s) {
    if (!alpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// An empty string passes, because it means no port was written. Otherwise only one to five digits
// pass, so diagTcpTarget's stoi always gets something it can convert.
bool validPort(std::string_view p) {
  if (p.size() > 5) return false;
  for (char c : p) {
    if (!isDigit(c)) return false;
  }
  return true;
}

bool validHostChars(std::string_view h) {
  for (char c : h) {
    auto u = static_cast<unsigned char>(c);
    // Rejects controls, space, DEL, brackets and both slashes. Bytes 0x80 and above pass, so UTF-8
    // host names are allowed.
    if (u <= 0x20 || u == 0x7f || c == '[' || c == ']' || c == '/' || c == '\\') return false;
  }
  return true;
}

// Reads one dotted part per pass and removes it from the front of `s`, so s[0] is always the first
// digit of the current part.
bool isIpv4(std::string_view s) {
  int parts = 0;
  while (true) {
    size_t n = 0;
    // The digit loop stops at four digits, so a four-digit run fails the n > 3 test and value
    // never exceeds 9999.
    int value = 0;
    while (n < s.size() && isDigit(s[n]) && n < 4) value = value * 10 + (s[n++] - '0');
    // No empty part, no leading zero, nothing above 255.
    if (n == 0 || n > 3 || value > 255 || (n > 1 && s[0] == '0')) return false;
    ++parts;
    s.remove_prefix(n);
    if (s.empty()) return parts == 4;
    // A dot after the fourth part, as in "1.2.3.4.", fails here.
    if (s.front() != '.' || parts == 4) return false;
    s.remove_prefix(1);
  }
}

bool isIpv6(std::string_view text) {
  if (text.find(':') == std::string_view::npos) return false;
  std::string s(text);
  // A dotted IPv4 tail ("::ffff:1.2.3.4") stands for the last two groups.
  if (auto dot = s.find('.'); dot != std::string::npos) {
    const auto colon = s.rfind(':');
    // The last colon must come before the first dot, and the text after it must be a full IPv4
    // address. "1.2:3" fails this check.
    if (colon > dot || !isIpv4(std::string_view(s).substr(colon + 1))) return false;
    s = s.substr(0, colon + 1) + "0:0";
  }
  int groups = 0;
  bool doubleColon = false;
  size_t i = 0;
  // A leading "::" counts as the one allowed double colon. A single leading colon, as in ":1::",
  // is rejected.
  if (s.substr(0, 2) == "::") {
    doubleColon = true;
    i = 2;
  } else if (!s.empty() && s.front() == ':') {
    return false;
  }
  while (i < s.size()) {
    size_t n = 0;
    while (i + n < s.size() && hexDigitValue(s[i + n]) >= 0) ++n;
    // Each group needs one to four hex digits. This also catches a third colon in a row, as in
    // ":::", because it yields an empty group.
    if (n == 0 || n > 4) return false;
    ++groups;
    i += n;
    if (i == s.size()) break;
    if (s[i] != ':') return false;
    // A second "::" anywhere fails. A trailing "::" moves i to the end and ends the loop normally,
    // so "1::" passes.
    if (i + 1 < s.size() && s[i + 1] == ':') {
      if (doubleColon) return false;
      doubleColon = true;
      i += 2;
    } else {
      ++i;
      if (i == s.size()) return false;  // a single trailing colon
    }
  }
  // A "::" stands for at least one zero group, so at most seven written groups are allowed with
  // it. Without it, exactly eight are required, as in "1:2:3:4:5:6:7:8".
  return doubleColon ? groups <= 7 : groups == 8;
}

}  // namespace

bool isIpLiteral(std::string_view host) {
  return isIpv4(host) || isIpv6(host);
}

std::optional<BaseUrlParts> parseBaseUrl(std::string_view url) {
  const auto parts = splitUrl(url);
  if (!parts || !validScheme(parts->scheme)) return std::nullopt;
  // A bracketed host must be a valid IPv6 literal. An unbracketed host must contain no colon,
  // because otherwise the port split would be ambiguous.
  if (parts->bracketedHost ? !isIpv6(parts->host)
                           : parts->host.find(':') != std::string_view::npos) {
    return std::nullopt;  // an IPv6 literal needs brackets, and only one goes in them
  }
  const std::string_view port = parts->port.value_or("");
  // An empty host is not rejected here; each caller checks for it.
  if (!validPort(port) || !validHostChars(parts->host)) return std::nullopt;
  BaseUrlParts out;
  out.scheme = std::string(parts->scheme);
  out.host = std::string(parts->host);
  out.port = std::string(port);
  return out;
}

std::string diagDnsHost(const std::vector<std::string>& bases, const std::string& defaultHost) {
  if (!bases.empty()) {
    // Only the first base is tried. A base that does not parse, has an empty host or has an
    // IP-literal host falls back to defaultHost.
    if (auto u = parseBaseUrl(bases.front()); u && !u->host.empty() && !isIpLiteral(u->host)) {
      return u->host;
    }
  }
  return defaultHost;
}

std::optional<DialTarget> diagTcpTarget(const std::vector<std::string>& bases) {
  // Unlike the DNS step, an IP-literal host is acceptable here, since the step dials it directly.
  if (bases.empty()) return std::nullopt;
  auto u = parseBaseUrl(bases.front());
  if (!u || u->host.empty()) return std::nullopt;
  DialTarget t;
  t.host = u->host;
  if (!u->port.empty()) {
    t.port = std::stoi(u->port);
  } else {
    // Any scheme other than exactly "https" gets port 80.
    t.port = u->scheme == "https" ? 443 : 80;
  }
  return t;
}

std::string joinHostPort(const std::string& host, int port) {
  // Any colon marks IPv6, so host "::1" with port 443 gives "[::1]:443".
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

DiagReport finishDiagReport(std::vector<DiagStep> steps, int64_t ts) {
  DiagReport r;
  int passed = 0;
  // The summary's denominator is always kDiagStepCount, not steps.size(). Four passed steps give
  // "4/5 проверок пройдено" and OK false.
  for (const auto& s : steps) passed += s.OK ? 1 : 0;
  r.Summary = std::to_string(passed) + "/" + std::to_string(kDiagStepCount) + " проверок пройдено";
  // Both conditions are needed: a list of six passing steps would reach passed == 5 only by luck,
  // and the size test rejects any list that is not exactly five steps.
  r.OK = passed == kDiagStepCount && steps.size() == static_cast<size_t>(kDiagStepCount);
  r.Steps = std::move(steps);
  r.TS = ts;
  return r;
}

OrderedJson toJson(const DiagStep& step) {
  // OrderedJson keeps insertion order, so the keys come out in the order they are assigned below.
  OrderedJson o = OrderedJson::object();
  o["id"] = step.ID;
  o["name"] = step.Name;
  o["ok"] = step.OK;
  o["latency_ms"] = step.LatencyMs;
  o["detail"] = step.Detail;
  return o;
}

namespace {
// Shared by the report JSON and the upload, so both list the steps in the same order and with the
// same keys.
OrderedJson stepsJson(const std::vector<DiagStep>& steps) {
  OrderedJson list = OrderedJson::array();
  for (const auto& s : steps) list.push_back(toJson(s));
  return list;
}
}  // namespace

OrderedJson toJson(const DiagReport& report) {
  OrderedJson o = OrderedJson::object();
  o["ok"] = report.OK;
  o["steps"] = stepsJson(report.Steps);
  o["summary"] = report.Summary;
  // "ts" appears only in this page form; the upload omits it.
  o["ts"] = report.TS;
  return o;
}

std::string encodeDiagUpload(const DiagReport& report, std::string_view core,
                             std::string_view platform, std::string_view appVersion,
                             const std::vector<std::string>& logLines) {
  // Assembled in a sorted map so that the keys come out in ascending order, whatever the
  // order they are added in here.
  std::map<std::string, OrderedJson> fields;
  fields["app_version"] = std::string(appVersion);
  fields["core"] = std::string(core);
  // The log lines become a JSON array of strings, in the order given.
  fields["log"] = OrderedJson(logLines);
  fields["net_type"] = "desktop";
  fields["ok"] = report.OK;
  fields["platform"] = std::string(platform);
  fields["steps"] = stepsJson(report.Steps);
  fields["summary"] = report.Summary;
  OrderedJson o = OrderedJson::object();
  // The std::map is iterated in ascending key order, and the OrderedJson keeps that order when
  // encodeJson writes it out.
  for (auto& [k, v] : fields) o[k] = std::move(v);
  return encodeJson(o);
}

}  // namespace quillnet
