#include "platform/gnome_proxy.h"

#include "util/log.h"
#include "util/process.h"
#include "util/strings.h"

namespace quillnet {

namespace {
// The same destinations as the Windows bypass list, in GNOME's form (host patterns and
// CIDR ranges; plain names without a dot have no equivalent there).
constexpr const char* kIgnoreHosts =
    "['localhost', '127.0.0.0/8', '10.0.0.0/8', '172.16.0.0/16', '192.168.0.0/16', '*.ru', "
    "'*.local']";
constexpr const char* kSchema = "org.gnome.system.proxy";
}  // namespace

Status GnomeProxy::set(const std::string& schema, const std::string& key,
                       const std::string& value) {
  return commandStatus(runCommand({"gsettings", "set", schema, key, value}, timeout_));
}

std::optional<std::string> GnomeProxy::get(const std::string& schema, const std::string& key) {
  auto r = runCommand({"gsettings", "get", schema, key}, timeout_);
  if (!r || r->exitCode != 0) return std::nullopt;
  return std::string(trimSpace(r->out));
}

Status GnomeProxy::enable(int port) {
  const std::string p = std::to_string(port);
  const std::string base = kSchema;
  for (const char* kind : {".http", ".https"}) {
    if (auto st = set(base + kind, "host", "'127.0.0.1'"); !st) return st;
    if (auto st = set(base + kind, "port", p); !st) return st;
  }
  // The proxy works without its bypass list; local addresses then go through it too.
  if (auto st = set(base, "ignore-hosts", kIgnoreHosts); !st) {
    logLine("Failed to set the system proxy's bypass list: " + st.error().message());
  }
  return set(base, "mode", "'manual'");
}

Status GnomeProxy::disable() {
  return set(kSchema, "mode", "'none'");
}

std::optional<std::string> GnomeProxy::activeServer() {
  auto mode = get(kSchema, "mode");
  if (!mode || *mode != "'manual'") return std::nullopt;
  auto host = get(std::string(kSchema) + ".http", "host");
  auto port = get(std::string(kSchema) + ".http", "port");
  if (!host || !port) return std::nullopt;
  std::string h = *host;
  if (h.size() >= 2 && h.front() == '\'' && h.back() == '\'') h = h.substr(1, h.size() - 2);
  return h + ":" + *port;
}

}  // namespace quillnet
