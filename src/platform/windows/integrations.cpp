// The Windows choices for start at log-in, the running programs and the Wi-Fi name.

#include <utility>

#include "platform/autostart.h"
#include "platform/registry_autostart.h"
#include "platform/running_processes.h"
#include "platform/wifi_name.h"

namespace quillnet {

std::unique_ptr<Autostart> makeAutostart(ExecutableLocator locateExecutable, EnvVarLookup /*env*/) {
  if (!locateExecutable) locateExecutable = locateRunningExecutable;
  return std::make_unique<RegistryAutostart>(std::move(locateExecutable));
}

std::optional<std::vector<std::string>> listRunningProcesses() {
  return listProcessesWithTasklist();
}

std::string currentWifiSSID() {
  return wifiSSIDFromNetsh();
}

}  // namespace quillnet
