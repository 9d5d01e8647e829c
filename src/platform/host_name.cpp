/*
 * Reads the computer's name from the system, converted to UTF-8 on Windows, or empty on failure.
 */
#include "platform/host_name.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <limits.h>
#include <unistd.h>
#endif

namespace quillnet {

std::string hostName() {
#ifdef _WIN32
  wchar_t buf[256];
  DWORD n = 256;
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf, &n)) return {};
  // On success n counts the characters without the terminator, so out gets no trailing NUL.
  int len = WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(len), '\0');
  WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), out.data(), len, nullptr, nullptr);
  return out;
#else
  // One byte is held back and zero-filled, so the name stays terminated even when truncated.
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
#endif
}

}  // namespace quillnet
