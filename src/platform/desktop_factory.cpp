#include "platform/desktop.h"

#ifdef _WIN32
#include "platform/windows_desktop.h"
#else
#include "platform/linux/linux_desktop.h"
#endif

namespace quillnet {

std::unique_ptr<Desktop> makeDesktop(std::chrono::milliseconds trayProbeInterval) {
#ifdef _WIN32
  return std::make_unique<WindowsDesktop>(trayProbeInterval);
#else
  (void)trayProbeInterval;
  return std::make_unique<LinuxDesktop>();
#endif
}

}  // namespace quillnet
