#pragma once
// GNOME's proxy settings (org.gnome.system.proxy), written with "gsettings".

#include <chrono>
#include <string>

#include "platform/system_proxy.h"

namespace quillnet {

class GnomeProxy : public SystemProxy {
 public:
  explicit GnomeProxy(std::chrono::milliseconds commandTimeout = std::chrono::seconds(10))
      : timeout_(commandTimeout) {}
  Status enable(int port) override;
  Status disable() override;
  std::optional<std::string> activeServer() override;

 private:
  Status set(const std::string& schema, const std::string& key, const std::string& value);
  std::optional<std::string> get(const std::string& schema, const std::string& key);
  std::chrono::milliseconds timeout_;
};

// Nothing to switch (no desktop proxy setting on this system).
class NoSystemProxy : public SystemProxy {
 public:
  Status enable(int) override { return {}; }
  Status disable() override { return {}; }
  std::optional<std::string> activeServer() override { return std::nullopt; }
};

}  // namespace quillnet
