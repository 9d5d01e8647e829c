#pragma once
// The Windows Internet settings in the current user's registry, written with "reg".

#include <chrono>
#include <string>

#include "platform/system_proxy.h"

namespace quillnet {

inline constexpr const char* kInternetSettingsKey =
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
inline constexpr const char* kProxyOverride =
    "localhost;127.*;10.*;172.16.*;192.168.*;*.ru;*.local;<local>";

class RegistryProxy : public SystemProxy {
 public:
  explicit RegistryProxy(std::chrono::milliseconds commandTimeout = std::chrono::seconds(10))
      : timeout_(commandTimeout) {}
  Status enable(int port) override;
  Status disable() override;
  std::optional<std::string> activeServer() override;

 private:
  Status set(const char* name, const char* type, const std::string& data);
  std::optional<std::string> query(const char* name);
  std::chrono::milliseconds timeout_;
};

// Tells running programs that the Internet settings changed, so they take the new proxy
// at once instead of at their next start. Does nothing outside Windows.
void notifyInternetSettingsChanged();

}  // namespace quillnet
