#pragma once
// The program's log: one line per event, written to standard error and kept in an
// in-memory ring of the most recent lines, which the diagnostics report includes.
//
// Everything logged goes through redactSecrets first, so a subscription token or a deep
// link that reaches an error message never reaches the log.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quillnet {

inline constexpr size_t kLogRingLines = 200;
// A logged text longer than this is cut here (at a character boundary, after redaction).
inline constexpr size_t kLogLineMaxBytes = 1024;
inline constexpr std::string_view kRedacted = "[redacted]";

// Replaces what may carry a subscription secret with "[redacted]". The rules, applied
// from left to right over the text, each to the first that matches at a position:
//   - "quillnet://" (any case) keeps its scheme; the rest of the link, up to white space
//     or a quote, is dropped: "quillnet://[redacted]";
//   - the path segment after "/api/app/config/" and after "/sub/" (up to "/", "?", "#",
//     white space or a quote);
//   - the value after "token=" (any case, so "access_token=" too), up to "&", "#", white
//     space or a quote;
//   - a run of 20 or more URL-safe base64 characters (letters, digits, "-", "_") that mixes
//     at least two of lower-case letters, upper-case letters and digits: random tokens,
//     hex digests and identifiers. Ordinary words and snake_case or upper-case names
//     ("device_limit_exceeded") stay, and so do IP addresses, ports, paths, dates and
//     numbers, whose runs are short or single-class.
// Pure and idempotent: redacting a redacted text changes nothing.
std::string redactSecrets(std::string_view text);

// "2026-12-16T19:36:19Z": the UTC time of `t` to the second.
std::string formatUtcStamp(std::chrono::system_clock::time_point t);

// Redacts `text`, turns line breaks and other control characters into spaces, cuts it at
// kLogLineMaxBytes, and writes it to standard error and the ring as
// "2026-12-16T19:36:19Z text" (UTC). Thread-safe; lines from different threads never mix.
void logLine(std::string_view text);

// The ring's lines, oldest first (at most kLogRingLines).
std::vector<std::string> recentLogLines();

}  // namespace quillnet
