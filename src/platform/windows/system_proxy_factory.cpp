/*
 * Builds the registry-backed proxy for Windows, and tells WinINet that the internet settings
 * changed so they are read again.
 */
#include <windows.h>
#include <wininet.h>

#include "platform/registry_proxy.h"

namespace quillnet {

void notifyInternetSettingsChanged() {
  InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
  InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
}

std::unique_ptr<SystemProxy> makeSystemProxy() {
  return std::make_unique<RegistryProxy>();
}

}  // namespace quillnet
