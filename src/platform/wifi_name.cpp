/*
 * Reads the Wi-Fi name by running netsh, nmcli or iwgetid and parsing their text output. A command
 * that cannot run, times out or exits nonzero gives no output, which each reader turns into an
 * empty name. The parsers take plain text, so they work apart from the commands.
 */
#include "platform/wifi_name.h"

#include <optional>
#include <utility>
#include <vector>

#include "util/process.h"
#include "util/strings.h"

namespace quillnet {

namespace {

// The fields of one line of nmcli's terse output, escapes undone.
std::vector<std::string> nmcliFields(std::string_view line) {
  // Starts with one empty field, so an empty line gives one empty field and a trailing ':' adds an
  // empty last field.
  std::vector<std::string> fields(1);
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    // A backslash at the very end has nothing after it and is kept as an ordinary character;
    // "a\:b" gives the single field "a:b".
    if (c == '\\' && i + 1 < line.size()) {
      fields.back() += line[++i];
    } else if (c == ':') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

// The output of a command that ran and ended with status 0.
std::optional<std::string> commandOutput(const std::vector<std::string>& argv,
                                         std::chrono::milliseconds timeout) {
  auto r = runCommand(argv, timeout);
  if (!r || r->exitCode != 0) return std::nullopt;
  return std::move(r->out);
}

}  // namespace

std::string parseNetshSSID(std::string_view text) {
  for (const auto& raw : splitString(text, '\n')) {
    const std::string_view line = trimSpace(raw);
    if (line.rfind("SSID", 0) != 0) continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    return std::string(trimSpace(line.substr(colon + 1)));
  }
  return {};
}

std::string parseNmcliActiveSSID(std::string_view text) {
  for (const auto& raw : splitString(text, '\n')) {
    std::string_view line = raw;
    // Drops a CRLF ending's '\r' so it does not end up inside the SSID.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto fields = nmcliFields(line);
    if (fields.size() >= 2 && fields[0] == "yes") return fields[1];
  }
  return {};
}

std::string wifiSSIDFromNetsh(std::chrono::milliseconds timeout) {
  auto out = commandOutput({"netsh", "wlan", "show", "interfaces"}, timeout);
  return out ? parseNetshSSID(*out) : std::string();
}

std::string wifiSSIDFromLinuxTools(std::chrono::milliseconds timeout) {
  // An nmcli that ran but listed no active line returns empty without trying iwgetid.
  if (auto out = commandOutput({"nmcli", "-t", "-f", "active,ssid", "dev", "wifi"}, timeout)) {
    return parseNmcliActiveSSID(*out);
  }
  if (auto out = commandOutput({"iwgetid", "-r"}, timeout)) {
    return std::string(trimSpace(*out));
  }
  return {};
}

}  // namespace quillnet
