#include "platform/registry_autostart.h"

#include <utility>

#include "util/process.h"

namespace quillnet {

namespace {

// Paths travel to commands as UTF-8, whatever the system's code page.
std::string utf8Path(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace

std::string runValueData(const std::filesystem::path& executable) {
  return "\"" + utf8Path(executable) + "\" " + kAutostartArgument;
}

bool RegistryAutostart::isAutostartEnabled() {
  // "reg query" names the value in its listing when it exists; its messages may go to
  // either stream, so both are searched.
  auto r = runCommand({"reg", "query", key_, "/v", kAutostartValueName}, timeout_);
  if (!r || r->exitCode != 0) return false;
  return (r->out + r->errTail).find(kAutostartValueName) != std::string::npos;
}

Status RegistryAutostart::setAutostart(bool on) {
  if (!on) {
    // A value that is already gone is the wanted state, and a failure to delete it shows
    // in the next query; neither is worth an error here.
    (void)runCommand({"reg", "delete", key_, "/v", kAutostartValueName, "/f"}, timeout_);
    return {};
  }
  auto exe = locate_ ? locate_() : locateRunningExecutable();
  if (!exe) return fail(exe.error().wrap("autostart"));
  const Status added = commandStatus(runCommand({"reg", "add", key_, "/v", kAutostartValueName,
                                                 "/t", "REG_SZ", "/d", runValueData(*exe), "/f"},
                                                timeout_));
  if (!added) return fail(added.error().wrap("autostart: reg"));
  return {};
}

}  // namespace quillnet
