/*
 * Picks the Desktop implementation at compile time. Windows receives the tray probe interval and
 * Linux the data folder for its launch page; each ignores the other argument.
 */
#include "platform/desktop.h"

#ifdef _WIN32
#include "platform/windows_desktop.h"
#else
#include "platform/linux/linux_desktop.h"
#endif

namespace quillnet {

std::unique_ptr<Desktop> makeDesktop(const std::filesystem::path& dataDir,
                                     std::chrono::milliseconds trayProbeInterval) {
#ifdef _WIN32
  (void)dataDir;
  return std::make_unique<WindowsDesktop>(trayProbeInterval);
#else
  (void)trayProbeInterval;
  return std::make_unique<LinuxDesktop>(dataDir);
#endif
}

}  // namespace quillnet
