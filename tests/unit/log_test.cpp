/*
 * Tests the log helpers. redactSecrets swaps tokens, profile and subscription path segments, deep
 * links and long opaque runs for "[redacted]" and leaves ordinary text alone. formatUtcStamp
 * prints a time as a whole UTC second. logLine stamps, flattens, redacts and cuts a message, then
 * writes it to standard error and to a ring that recentLogLines reads. The ring is shared by the
 * whole process, so each logLine test tags its lines with its own mark and finds them again
 * through linesContaining.
 */
#include "util/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace quillnet {
namespace {

using namespace std::chrono_literals;

TEST(RedactSecrets, HidesTokensAndLinksAndKeepsTheRest) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // The cases come in two groups, what must be replaced and what must survive; the twenty and
  // nineteen character pair pins the length at which a plain run counts as a secret.
  const Case cases[] = {
      // What has to go.
      {"profile path", "GET https://a.example/api/app/config/abc123?adblock=1 failed",
       "GET https://a.example/api/app/config/[redacted]?adblock=1 failed"},
      {"profile path, escaped token and a further segment", "/api/app/config/a%2Fb%20c/x",
       "/api/app/config/[redacted]/x"},
      {"profile path in any case", "/API/App/Config/secret", "/API/App/Config/[redacted]"},
      {"subscription path", "fetch https://s.example/sub/Zm9vYmFy#frag: HTTP 404",
       "fetch https://s.example/sub/[redacted]#frag: HTTP 404"},
      {"token query value", "https://a.example/x?a=1&token=s3cr3t&b=2",
       "https://a.example/x?a=1&token=[redacted]&b=2"},
      {"token value up to a quote", R"(parse "token=abc" failed)",
       R"(parse "token=[redacted]" failed)"},
      {"access_token too, any case", "ACCESS_TOKEN=xyz end", "ACCESS_TOKEN=[redacted] end"},
      {"deep link keeps only its scheme", "open quillnet://connect?token=abc&x=1 now",
       "open quillnet://[redacted] now"},
      {"deep link in any case, ended by a quote", R"(bad link "QuillNet://import/abc")",
       R"(bad link "QuillNet://[redacted]")"},
      {"long mixed-case base64 run", "key Zm9vYmFyYmF6cXV4cXV1eA_- used", "key [redacted] used"},
      {"long hex digest", "sha 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
       "sha [redacted]"},
      {"device identity", "X-HWID desk-0123456789abcdef", "X-HWID [redacted]"},
      {"twenty characters are enough", "aaaaaaaaaaaaaaaaaaa1", "[redacted]"},
      // What has to stay.
      {"nineteen are not", "aaaaaaaaaaaaaaaaaa1", "aaaaaaaaaaaaaaaaaa1"},
      {"ordinary text", "Failed to save the state", "Failed to save the state"},
      {"Russian text", "серверы обновления недоступны", "серверы обновления недоступны"},
      {"error names of one class", "device_limit_exceeded CURLE_OPERATION_TIMEDOUT_AFTER_X",
       "device_limit_exceeded CURLE_OPERATION_TIMEDOUT_AFTER_X"},
      {"IP addresses and ports", "connect 127.0.0.1:20808 and [2001:db8::1]:443 refused",
       "connect 127.0.0.1:20808 and [2001:db8::1]:443 refused"},
      {"a base and its status", "https://203.0.113.10:9443: HTTP 502",
       "https://203.0.113.10:9443: HTTP 502"},
      {"a path of data files", "open /home/u/.local/share/quillnet/cached_profile.json.tmp: denied",
       "open /home/u/.local/share/quillnet/cached_profile.json.tmp: denied"},
      {"dates and versions", "2026-12-16T19:36:19Z sing-box-1.12.25-linux-amd64.tar.gz",
       "2026-12-16T19:36:19Z sing-box-1.12.25-linux-amd64.tar.gz"},
      {"a long number", "pid 123456789012345678901234", "pid 123456789012345678901234"},
      {"markers with nothing after them", "token= /sub/ quillnet:// /api/app/config/?x",
       "token= /sub/ quillnet:// /api/app/config/?x"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    const std::string got = redactSecrets(c.in);
    EXPECT_EQ(got, c.want) << c.name;
    // Redaction must be idempotent: its own output, "[redacted]" included, must never be matched
    // again.
    EXPECT_EQ(redactSecrets(got), got) << c.name << ": redacting again changed it";
  }
}

TEST(FormatUtcStamp, PrintsTheUtcSecond) {
  using std::chrono::sys_days;
  using namespace std::chrono;
  struct Case {
    system_clock::time_point t;
    const char* want;
  };
  const Case cases[] = {
      {system_clock::time_point{}, "1970-01-01T00:00:00Z"},
      {sys_days{2026y / December / 16} + 19h + 36min + 19s + 999ms, "2026-12-16T19:36:19Z"},
      {sys_days{2028y / February / 29} + 23h + 59min + 59s, "2028-02-29T23:59:59Z"},
  };
  // The last case is a leap day in a leap year, checked at the day's final second.
  for (const auto& c : cases) EXPECT_EQ(formatUtcStamp(c.t), c.want);
}

// The ring is shared by the whole process, so each test marks its own lines.
std::vector<std::string> linesContaining(const std::string& mark) {
  std::vector<std::string> out;
  for (auto& l : recentLogLines()) {
    if (l.find(mark) != std::string::npos) out.push_back(l);
  }
  return out;
}

TEST(LogLine, WritesOneStampedRedactedLineToStderrAndTheRing) {
  testing::internal::CaptureStderr();
  // Each control character becomes one space: the newline gives one and "\r\t" gives two. The
  // config token ends at the "\r", and the deep link after the tab is redacted too.
  logLine("mark-a: save failed\nfor /api/app/config/tok123\r\tquillnet://x");
  const std::string err = testing::internal::GetCapturedStderr();

  const auto lines = linesContaining("mark-a");
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ .*)"))) << line;
  // The stamp is 20 characters, "YYYY-MM-DDTHH:MM:SSZ", and a space follows it, so the body starts
  // at byte 21.
  EXPECT_EQ(line.substr(21),
            "mark-a: save failed for /api/app/config/[redacted]  quillnet://[redacted]");
  // Standard error gets exactly the ring's line plus one newline.
  EXPECT_EQ(err, line + "\n");
}

TEST(LogLine, CutsLongTextAtACharacterBoundary) {
  // "ж" takes two bytes. `before` bytes of ASCII come first, then "жжж".
  struct Case {
    const char* mark;
    size_t before;
    std::string wantEnd;  // the end of the kept text
    size_t wantBytes;
  };
  // The cut is at kLogLineMaxBytes. With max-2 ASCII bytes, the first two-byte "ж" ends exactly at
  // the limit and is kept. With max-1, the limit falls inside that "ж", so the whole character
  // goes and max-1 bytes remain. With more ASCII than the limit, the text is cut at the limit.
  const Case cases[] = {
      {"mark-b", kLogLineMaxBytes - 2, "..ж", kLogLineMaxBytes},      // the cut falls between two
      {"mark-c", kLogLineMaxBytes - 1, "...", kLogLineMaxBytes - 1},  // inside one: it goes
      {"mark-d", kLogLineMaxBytes + 5, "...", kLogLineMaxBytes},
  };
  testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    std::string text = c.mark;
    // Pads with dots so that the mark and the dots together make exactly `before` ASCII bytes.
    text += std::string(c.before - text.size(), '.') + "жжж";
    logLine(text);
  }
  testing::internal::GetCapturedStderr();
  for (const auto& c : cases) {
    const auto lines = linesContaining(c.mark);
    ASSERT_EQ(lines.size(), 1u) << c.mark;
    const std::string body = lines[0].substr(21);
    EXPECT_EQ(body.size(), c.wantBytes) << c.mark;
    EXPECT_EQ(body.substr(body.size() - c.wantEnd.size()), c.wantEnd) << c.mark;
  }
}

TEST(LogLine, KeepsTheMostRecentLinesOldestFirst) {
  testing::internal::CaptureStderr();
  const int total = static_cast<int>(kLogRingLines) + 50;
  for (int i = 0; i < total; ++i) logLine("mark-e " + std::to_string(i));
  testing::internal::GetCapturedStderr();

  const auto all = recentLogLines();
  ASSERT_EQ(all.size(), kLogRingLines);
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].substr(21), "mark-e " + std::to_string(50 + i));
  }
}

}  // namespace
}  // namespace quillnet
