#include "util/log.h"

#include <cstdio>
#include <deque>
#include <mutex>

#include "util/strings.h"

namespace quillnet {

namespace {

bool endsQuoteOrSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f' || c == '"' ||
         c == '\'' || c == '`' || c == '<' || c == '>';
}

// One rule: after every occurrence of `marker` (lower case), what follows up to a byte for
// which `ends` is true is replaced, when not empty.
template <class Ends>
std::string redactAfter(std::string_view text, std::string_view marker, Ends ends) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (!startsWithIgnoreAsciiCase(text.substr(i), marker)) {
      out += text[i++];
      continue;
    }
    out.append(text.substr(i, marker.size()));
    i += marker.size();
    size_t end = i;
    while (end < text.size() && !ends(text[end])) ++end;
    if (end > i) out += kRedacted;
    i = end;
  }
  return out;
}

bool isRunChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Long runs of URL-safe base64 characters that mix character classes look random.
std::string redactLongRuns(std::string_view text) {
  constexpr size_t kMinRun = 20;
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (!isRunChar(text[i])) {
      out += text[i++];
      continue;
    }
    size_t end = i;
    bool lowerSeen = false, upperSeen = false, digitSeen = false;
    for (; end < text.size() && isRunChar(text[end]); ++end) {
      const char c = text[end];
      lowerSeen |= c >= 'a' && c <= 'z';
      upperSeen |= c >= 'A' && c <= 'Z';
      digitSeen |= c >= '0' && c <= '9';
    }
    const int classes = int{lowerSeen} + int{upperSeen} + int{digitSeen};
    if (end - i >= kMinRun && classes >= 2) {
      out += kRedacted;
    } else {
      out.append(text.substr(i, end - i));
    }
    i = end;
  }
  return out;
}

// The ring outlives every static object: a detached thread may still log during exit.
struct Ring {
  std::mutex mu;
  std::deque<std::string> lines;
};

Ring& ring() {
  static Ring* r = new Ring;
  return *r;
}

}  // namespace

std::string redactSecrets(std::string_view text) {
  std::string s = redactAfter(text, "quillnet://", endsQuoteOrSpace);
  auto segmentEnds = [](char c) { return c == '/' || c == '?' || c == '#' || endsQuoteOrSpace(c); };
  s = redactAfter(s, "/api/app/config/", segmentEnds);
  s = redactAfter(s, "/sub/", segmentEnds);
  s = redactAfter(s, "token=", [](char c) { return c == '&' || c == '#' || endsQuoteOrSpace(c); });
  return redactLongRuns(s);
}

std::string formatUtcStamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto day = floor<days>(t);
  const year_month_day date{day};
  const hh_mm_ss time{floor<seconds>(t - day)};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return buf;
}

void logLine(std::string_view text) {
  std::string body = redactSecrets(text);
  for (char& c : body) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  if (body.size() > kLogLineMaxBytes) {
    size_t cut = kLogLineMaxBytes;
    // Back off to the start of a UTF-8 sequence, so the cut never splits a character.
    while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
    body.resize(cut);
  }
  std::string line = formatUtcStamp(std::chrono::system_clock::now()) + " " + body;
  {
    Ring& r = ring();
    std::lock_guard lock(r.mu);
    r.lines.push_back(line);
    if (r.lines.size() > kLogRingLines) r.lines.pop_front();
  }
  // One write per line: the stream's own lock keeps lines of different threads apart.
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::vector<std::string> recentLogLines() {
  Ring& r = ring();
  std::lock_guard lock(r.mu);
  return {r.lines.begin(), r.lines.end()};
}

}  // namespace quillnet
