// Processes that are not our children: ending a leftover one by pid and executable, and
// waiting for one to end.

#include <algorithm>
#include <chrono>
#include <string>

#include "util/process.h"
#include "util/windows/process_parts.h"

namespace quillnet {

using process_windows::kKilledExitCode;
using process_windows::OwnedHandle;
using process_windows::toWide;

namespace {

// The executable of an opened process as the system names it; empty when it cannot be read.
std::wstring imageOf(HANDLE process) {
  std::wstring image(32768, L'\0');
  DWORD size = static_cast<DWORD>(image.size());
  if (!::QueryFullProcessImageNameW(process, 0, image.data(), &size)) return std::wstring();
  image.resize(size);
  return image;
}

// One spelling of an existing file's path: without the "\\?\" prefix and with long
// names in place of 8.3 short ones.
std::wstring plainPath(std::wstring path) {
  constexpr std::wstring_view kLongPrefix = L"\\\\?\\";
  if (path.rfind(kLongPrefix, 0) == 0) path.erase(0, kLongPrefix.size());
  std::wstring longer(32768, L'\0');
  const DWORD n =
      ::GetLongPathNameW(path.c_str(), longer.data(), static_cast<DWORD>(longer.size()));
  if (n == 0 || n >= longer.size()) return path;
  longer.resize(n);
  return longer;
}

// Windows paths compare without regard to letter case.
bool samePath(const std::wstring& a, const std::wstring& b) {
  if (a.empty() || b.empty()) return false;
  const std::wstring x = plainPath(a);
  const std::wstring y = plainPath(b);
  return ::CompareStringOrdinal(x.c_str(), static_cast<int>(x.size()), y.c_str(),
                                static_cast<int>(y.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

Result<bool> endProcessRunning(int pid, const std::string& executable,
                               std::chrono::milliseconds /*grace*/) {
  // A child bound to our life sits in a job object that the system ends with us, so a core
  // is left behind only when that binding failed; it is then ended here. A process without
  // a console has no polite stop to ask for first: it is terminated at once.
  if (pid <= 0 || static_cast<DWORD>(pid) == ::GetCurrentProcessId() || executable.empty()) {
    return false;
  }
  // The handle pins the process: its id cannot pass to another one while we hold it, so
  // the image read is the image of the process we end.
  const OwnedHandle process(
      ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE,
                    static_cast<DWORD>(pid)));
  if (!process) return false;  // gone, or not ours to look at
  if (::WaitForSingleObject(process.get(), 0) != WAIT_TIMEOUT) return false;  // has ended
  if (!samePath(imageOf(process.get()), toWide(executable))) return false;
  if (!::TerminateProcess(process.get(), kKilledExitCode)) {
    return ::WaitForSingleObject(process.get(), 0) != WAIT_TIMEOUT;
  }
  constexpr DWORD kKillWaitMs = 5000;
  if (::WaitForSingleObject(process.get(), kKillWaitMs) == WAIT_OBJECT_0) return true;
  return fail("process " + std::to_string(pid) + " (" + executable + ") did not end");
}

int currentProcessId() {
  return static_cast<int>(GetCurrentProcessId());
}

bool waitProcessEnded(int pid, std::chrono::milliseconds timeout) {
  if (pid <= 0) return true;
  const OwnedHandle h(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  if (!h) return true;  // gone (or never ours to see)
  const DWORD r =
      ::WaitForSingleObject(h.get(), static_cast<DWORD>(std::max<long long>(0, timeout.count())));
  return r != WAIT_TIMEOUT;
}

}  // namespace quillnet
