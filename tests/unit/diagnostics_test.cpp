// The pure parts of a diagnostics run: which host the name step resolves and which address
// the TCP step dials, the verdict and summary, and the exact form of the uploaded report.
#include "core/diagnostics.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quillnet {
namespace {

// The name step takes its host only from the first base, and only when that host is a name: an IP
// literal, a missing scheme, a bad port or an empty host all fall back to the default name. The
// TCP step dials the first base's host and port, or is skipped when that base cannot be parsed.
TEST(DiagnosticsTest, TargetsOfTheNameAndTcpSteps) {
  const std::string kDefault = "api.default.example";
  struct Case {
    std::vector<std::string> bases;
    std::string dnsHost;
    // Written with joinHostPort, so an IPv6 host keeps its brackets, as in "[2001:db8::1]:9443".
    std::optional<std::string> dial;  // host:port, or none: skipped
  };
  // A base without a port dials its scheme's port as this table fixes it: https gives 443, while
  // http and wss give 80. An explicit port such as 8443 wins, and the user info and path are
  // dropped.
  const Case cases[] = {
      {{}, kDefault, std::nullopt},
      {{"https://api.own.example"}, "api.own.example", "api.own.example:443"},
      {{"http://mirror.example/"}, "mirror.example", "mirror.example:80"},
      {{"https://u:p@host.example:8443/x"}, "host.example", "host.example:8443"},
      // The fixed-IP backup first: the resolver is still tested on a name.
      {{"https://203.0.113.10:9443", "https://api.own.example"}, kDefault, "203.0.113.10:9443"},
      {{"https://[2001:db8::1]:9443"}, kDefault, "[2001:db8::1]:9443"},
      {{"wss://ws.example"}, "ws.example", "ws.example:80"},
      {{"no scheme"}, kDefault, std::nullopt},
      {{"https://host.example:44a"}, kDefault, std::nullopt},
      {{"https://[::1"}, kDefault, std::nullopt},
      {{"https://"}, kDefault, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string first = c.bases.empty() ? "(none)" : c.bases[0];
    EXPECT_EQ(diagDnsHost(c.bases, kDefault), c.dnsHost) << first;
    auto t = diagTcpTarget(c.bases);
    EXPECT_EQ(t ? std::optional(joinHostPort(t->host, t->port)) : std::nullopt, c.dial) << first;
  }
}

// Accepted IPv4 has exactly four parts, each 0 to 255 with no leading zero. Accepted IPv6 has at
// most eight groups of hex digits with at most one "::".
TEST(DiagnosticsTest, IpLiterals) {
  for (const char* ip : {"1.2.3.4", "255.255.255.255", "::", "::1", "2001:db8::1", "::ffff:1.2.3.4",
                         "1:2:3:4:5:6:7:8"}) {
    EXPECT_TRUE(isIpLiteral(ip)) << ip;
  }
  for (const char* name : {"example.com", "1.2.3", "256.1.1.1", "01.2.3.4", "1.2.3.4.5", "",
                           "1:2:3:4:5:6:7:8:9", "1::2::3", "fe80::g", "localhost"}) {
    EXPECT_FALSE(isIpLiteral(name)) << name;
  }
}

// The i-th flag goes to the i-th id in the fixed order dns, mirror, tcp, core, e2e, so at most
// five flags fit.
std::vector<DiagStep> steps(std::initializer_list<bool> passed) {
  const char* ids[] = {"dns", "mirror", "tcp", "core", "e2e"};
  std::vector<DiagStep> out;
  size_t i = 0;
  for (bool ok : passed) {
    DiagStep s = diagStep(ids[i++]);
    s.OK = ok;
    out.push_back(s);
  }
  return out;
}

TEST(DiagnosticsTest, VerdictAndSummary) {
  // The report is OK only when every step passed, and the summary counts passed steps over all
  // steps. Three of five passing gives "3/5". TS is the time passed in, unchanged.
  DiagReport all = finishDiagReport(steps({true, true, true, true, true}), 1700000000);
  EXPECT_TRUE(all.OK);
  EXPECT_EQ(all.Summary, "5/5 проверок пройдено");
  EXPECT_EQ(all.TS, 1700000000);
  DiagReport some = finishDiagReport(steps({true, false, true, true, false}), 1);
  EXPECT_FALSE(some.OK);
  EXPECT_EQ(some.Summary, "3/5 проверок пройдено");
  EXPECT_EQ(diagStep("e2e").Name, "Выход в интернет (E2E 204)");
  EXPECT_EQ(diagStep("mirror").Name, "Доступ к API и зеркалам");
}

TEST(DiagnosticsTest, ReportAndUploadForms) {
  std::vector<DiagStep> s = steps({true, false, true, true, true});
  s[0].LatencyMs = 12;
  s[0].Detail = "api.example → 2 IP";
  s[1].Detail = "https://a.example HTTP 503 <&>";
  DiagReport r = finishDiagReport(s, 1700000000);

  // The page form starts with "ok", then the steps, each as id, name, ok, latency_ms, detail, and
  // ends with summary and ts. Non-ASCII text such as the arrow is written as it is.
  const std::string page = encodeJson(toJson(r));
  EXPECT_EQ(page.rfind(R"({"ok":false,"steps":[{"id":"dns","name":"DNS разрешение","ok":true,)"
                       R"("latency_ms":12,"detail":"api.example → 2 IP"},)",
                       0),
            0u)
      << page;
  EXPECT_NE(page.find(R"("summary":"4/5 проверок пройдено","ts":1700000000})"), std::string::npos);

  const std::string upload =
      encodeDiagUpload(r, "xray", "linux", "1.2.3", {"2026-12-16T19:36:19Z one", "two"});
  const std::string stepsText = encodeJson(toJson(r)["steps"]);
  EXPECT_EQ(upload, R"({"app_version":"1.2.3","core":"xray","log":["2026-12-16T19:36:19Z one",)"
                    R"("two"],"net_type":"desktop","ok":false,"platform":"linux","steps":)" +
                        stepsText + R"(,"summary":"4/5 проверок пройдено"})");
  EXPECT_NE(stepsText.find(R"(HTTP 503 \u003c\u0026\u003e")"), std::string::npos);
}

}  // namespace
}  // namespace quillnet
