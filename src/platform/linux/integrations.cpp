// The Linux choices for start at log-in, the running programs and the Wi-Fi name.

#include <unistd.h>

#include <utility>

#include "platform/autostart.h"
#include "platform/running_processes.h"
#include "platform/wifi_name.h"
#include "platform/xdg_autostart.h"

namespace quillnet {

std::unique_ptr<Autostart> makeAutostart(ExecutableLocator locateExecutable, EnvVarLookup env) {
  if (!env) env = processEnv;
  if (!locateExecutable) locateExecutable = locateRunningExecutable;
  return std::make_unique<XdgAutostart>(xdgAutostartFile(env), std::move(locateExecutable));
}

std::optional<std::vector<std::string>> listRunningProcesses() {
  return listProcessesInProc("/proc", ::getuid());
}

std::string currentWifiSSID() {
  return wifiSSIDFromLinuxTools();
}

}  // namespace quillnet
