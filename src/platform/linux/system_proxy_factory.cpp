#include <cstdlib>

#include "platform/gnome_proxy.h"
#include "platform/registry_proxy.h"
#include "util/process.h"

namespace quillnet {

void notifyInternetSettingsChanged() {}

std::unique_ptr<SystemProxy> makeSystemProxy() {
  // Without a session bus gsettings would write to a throw-away memory backend.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (bus && *bus && findExecutable("gsettings")) return std::make_unique<GnomeProxy>();
  return std::make_unique<NoSystemProxy>();
}

}  // namespace quillnet
