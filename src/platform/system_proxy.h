#pragma once
// Pointing the user's system proxy setting at the local core, and taking it back.

#include <memory>
#include <optional>
#include <string>

#include "util/error.h"

namespace quillnet {

class SystemProxy {
 public:
  virtual ~SystemProxy() = default;
  // Switches the system proxy on for 127.0.0.1:port.
  virtual Status enable(int port) = 0;
  // Switches it off; the server and bypass values stay as last written.
  virtual Status disable() = 0;
  // The proxy server ("host:port") when the system proxy is switched on; nullopt when it is
  // off or cannot be read.
  virtual std::optional<std::string> activeServer() = 0;
};

// The implementation of this build: the registry on Windows; GNOME's proxy settings on
// Linux when gsettings and a desktop session are present, otherwise nothing to switch.
std::unique_ptr<SystemProxy> makeSystemProxy();

// A proxy left pointing at us by a run that never stopped (a crash, a power cut) cuts the
// user off until our next start. When the system proxy is on and names exactly
// 127.0.0.1:`ourPort` (what `enable` writes), it is switched off; a proxy the user set is
// never touched. Returns whether it switched anything off.
bool clearLeftoverProxy(SystemProxy& proxy, int ourPort);

}  // namespace quillnet
