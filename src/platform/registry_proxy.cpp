/*
 * Switches the per-user Windows proxy by running reg commands on the Internet Settings key, and
 * reads it back by parsing reg query output. enable writes ProxyEnable, then the server, then the
 * bypass list, and always broadcasts afterwards unless the first write failed. activeServer
 * reports ProxyServer only while ProxyEnable reads as on.
 */
#include "platform/registry_proxy.h"

#include <sstream>

#include "util/log.h"
#include "util/process.h"

namespace quillnet {

Status RegistryProxy::set(const char* name, const char* type, const std::string& data) {
  return commandStatus(runCommand(
      {"reg", "add", kInternetSettingsKey, "/v", name, "/t", type, "/d", data, "/f"}, timeout_));
}

Status RegistryProxy::enable(int port) {
  if (auto st = set("ProxyEnable", "REG_DWORD", "1"); !st) return st;
  Status server = set("ProxyServer", "REG_SZ", "127.0.0.1:" + std::to_string(port));
  if (server) {
    // The proxy works without its bypass list; local addresses then go through it too.
    if (auto st = set("ProxyOverride", "REG_SZ", kProxyOverride); !st) {
      logLine("Failed to set the system proxy's bypass list: " + st.error().message());
    }
  }
  notifyInternetSettingsChanged();
  return server;
}

Status RegistryProxy::disable() {
  Status st = set("ProxyEnable", "REG_DWORD", "0");
  notifyInternetSettingsChanged();
  return st;
}

// "reg query KEY /v NAME" prints the value on a line of the form
// "    NAME    REG_TYPE    DATA".
std::optional<std::string> RegistryProxy::query(const char* name) {
  auto r = runCommand({"reg", "query", kInternetSettingsKey, "/v", name}, timeout_);
  if (!r || r->exitCode != 0) return std::nullopt;
  std::istringstream lines(r->out);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream words(line);
    std::string first, type;
    if (!(words >> first >> type) || first != name || type.rfind("REG_", 0) != 0) continue;
    std::string data;
    std::getline(words, data);
    size_t b = data.find_first_not_of(" \t");
    return b == std::string::npos ? std::string() : data.substr(b);
  }
  return std::nullopt;
}

std::optional<std::string> RegistryProxy::activeServer() {
  auto enabled = query("ProxyEnable");
  // reg prints a DWORD in hex, such as 0x1, and a plain 1 is accepted too.
  if (!enabled || (*enabled != "0x1" && *enabled != "1")) return std::nullopt;
  return query("ProxyServer");
}

}  // namespace quillnet
