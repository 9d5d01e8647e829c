// Windows: starting and owning a child (see util/windows/process_parts.h), and the rules
// for finding a program.

#include "util/process.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "util/windows/process_parts.h"

namespace quillnet {

namespace process_windows {

std::wstring toWide(std::string_view utf8) {
  if (utf8.empty()) return std::wstring();
  const int size = static_cast<int>(utf8.size());
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring wide(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), n);
  return wide;
}

std::string toUtf8(std::wstring_view wide) {
  if (wide.empty()) return std::string();
  const int size = static_cast<int>(wide.size());
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string utf8(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, utf8.data(), n, nullptr, nullptr);
  return utf8;
}

std::string windowsErrorText(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  std::string text = n > 0 && buffer != nullptr ? toUtf8(std::wstring_view(buffer, n))
                                                : "error " + std::to_string(code);
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

}  // namespace process_windows

using process_windows::closeHandle;
using process_windows::finish;
using process_windows::kKilledExitCode;
using process_windows::kMinStderrTail;
using process_windows::OwnedHandle;
using process_windows::readLoop;
using process_windows::Shared;
using process_windows::toUtf8;
using process_windows::toWide;
using process_windows::windowsErrorText;

namespace {

constexpr const char* kDefaultPathExt = ".COM;.EXE;.BAT;.CMD";
constexpr DWORD kCreateNoWindow = 0x08000000;  // CREATE_NO_WINDOW
constexpr DWORD kPipeBuffer = 64 * 1024;

std::string environmentText(const wchar_t* name) {
  DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return std::string();
  std::wstring value(size, L'\0');
  size = ::GetEnvironmentVariableW(name, value.data(), size);
  value.resize(size);
  return toUtf8(value);
}

std::string executableExtensions() {
  std::string extensions = environmentText(L"PATHEXT");
  return extensions.empty() ? std::string(kDefaultPathExt) : extensions;
}

}  // namespace

namespace process_parts {

PathRules pathRules() {
  return {'\\', ';', "\\/:"};
}

std::string searchPath() {
  return environmentText(L"PATH");
}

bool isExecutableFile(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesW(toWide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::vector<std::string> programCandidates(const std::string& base) {
  std::vector<std::string> out;
  const size_t lastSep = base.find_last_of("\\/:");
  const size_t dot = base.rfind('.');
  const bool hasExtension =
      dot != std::string::npos && (lastSep == std::string::npos || dot > lastSep);
  if (hasExtension) out.push_back(base);
  for (const std::string& ext : splitList(executableExtensions(), ';')) {
    if (!ext.empty()) out.push_back(base + ext);
  }
  return out;
}

}  // namespace process_parts

namespace {

Result<std::string> resolveProgram(const std::string& name) {
  auto found = findExecutable(name);
  if (!found) {
    const bool isPath =
        name.find_first_of(process_parts::pathRules().directoryChars) != std::string::npos;
    return fail(name + (isPath ? ": no such program" : ": not found on PATH"),
                ErrorKind::kNotFound);
  }
  return std::move(*found);
}

// A pipe whose read end stays with us and whose write end the child inherits.
Result<std::pair<OwnedHandle, OwnedHandle>> makePipe() {
  SECURITY_ATTRIBUTES inherit{};
  inherit.nLength = sizeof inherit;
  inherit.bInheritHandle = TRUE;
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!::CreatePipe(&readEnd, &writeEnd, &inherit, kPipeBuffer)) {
    return fail("pipe: " + windowsErrorText(::GetLastError()));
  }
  OwnedHandle r(readEnd);
  OwnedHandle w(writeEnd);
  if (!::SetHandleInformation(r.get(), HANDLE_FLAG_INHERIT, 0)) {
    return fail("pipe: " + windowsErrorText(::GetLastError()));
  }
  return std::make_pair(std::move(r), std::move(w));
}

// The standard streams a child gets: NUL for what is not captured, pipes for what is.
struct ChildStreams {
  OwnedHandle nul;
  OwnedHandle outRead, outWrite, errRead, errWrite;
};

Result<ChildStreams> openStreams(const ProcessOptions& options) {
  ChildStreams streams;
  SECURITY_ATTRIBUTES inherit{};
  inherit.nLength = sizeof inherit;
  inherit.bInheritHandle = TRUE;
  streams.nul.reset(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!streams.nul) return fail(windowsErrorText(::GetLastError()));
  if (auto piped = process_parts::openCapturePipes(options, streams, makePipe); !piped) {
    return fail(piped.error());
  }
  return streams;
}

// Creates the child suspended, in a process group of its own (for CTRL_BREAK), handing it
// only its own streams, even while other threads start processes of their own with
// inheritable pipes.
Result<PROCESS_INFORMATION> createSuspended(const std::string& program,
                                            const ProcessOptions& options,
                                            const ChildStreams& streams) {
  std::vector<HANDLE> inherited = {streams.nul.get()};
  if (streams.outWrite) inherited.push_back(streams.outWrite.get());
  if (streams.errWrite) inherited.push_back(streams.errWrite.get());
  SIZE_T attributeSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attributeSize);
  std::vector<char> attributeBuffer(attributeSize);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeBuffer.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &attributeSize)) {
    return fail(windowsErrorText(::GetLastError()));
  }
  struct AttributeListGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~AttributeListGuard() { ::DeleteProcThreadAttributeList(list); }
  } attributeGuard{attributes};
  if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                   inherited.data(), inherited.size() * sizeof(HANDLE), nullptr,
                                   nullptr)) {
    return fail(windowsErrorText(::GetLastError()));
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = streams.nul.get();
  startup.StartupInfo.hStdOutput = streams.outWrite ? streams.outWrite.get() : streams.nul.get();
  startup.StartupInfo.hStdError = streams.errWrite ? streams.errWrite.get() : streams.nul.get();
  if (options.hidden) {
    startup.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    startup.StartupInfo.wShowWindow = SW_HIDE;
  }
  startup.lpAttributeList = attributes;

  // Suspended until it is in its job.
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP |
                EXTENDED_STARTUPINFO_PRESENT;
  if (options.hidden) flags |= kCreateNoWindow;

  const std::wstring application = toWide(program);
  std::wstring commandLine = toWide(buildWindowsCommandLine(options.argv));
  const std::wstring workDir = toWide(options.workDir);
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags,
                        nullptr, workDir.empty() ? nullptr : workDir.c_str(), &startup.StartupInfo,
                        &info)) {
    const DWORD error = ::GetLastError();
    const bool missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    return fail(windowsErrorText(error), missing ? ErrorKind::kNotFound : ErrorKind::kGeneric);
  }
  return info;
}

// Ends a child that never ran (still suspended, or about to be abandoned).
void endUnstarted(HANDLE process) {
  ::TerminateProcess(process, kKilledExitCode);
  ::WaitForSingleObject(process, INFINITE);
}

// The job that kill() ends, and with killWithParent the one the system ends with us. An
// empty handle when the child could not be placed in one and may run alone; an error when
// it must not run without it.
Result<OwnedHandle> placeInJob(HANDLE process, bool killWithParent) {
  OwnedHandle job(::CreateJobObjectW(nullptr, nullptr));
  bool inJob = false;
  if (job) {
    if (killWithParent) {
      JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
      limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
      ::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                sizeof limits);
    }
    inJob = ::AssignProcessToJobObject(job.get(), process) != FALSE;
  }
  if (inJob) return job;
  const DWORD error = ::GetLastError();
  // Without the job nothing would end the child with us: do not run it at all.
  if (killWithParent) return fail("job object: " + windowsErrorText(error));
  return OwnedHandle();  // kill() then ends the child alone
}

}  // namespace

struct Process::Impl {
  std::shared_ptr<Shared> shared;
};

Result<std::unique_ptr<Process>> Process::start(ProcessOptions options) {
  if (options.argv.empty() || options.argv.front().empty()) {
    return fail("cannot start a process without a program");
  }
  const std::string& name = options.argv.front();
  const std::string cannot = "cannot start " + name;
  auto program = resolveProgram(name);
  if (!program) return fail(program.error().wrap("cannot start"));
  if (!options.workDir.empty()) {
    const DWORD attributes = ::GetFileAttributesW(toWide(options.workDir).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return fail(cannot + ": no directory " + options.workDir, ErrorKind::kNotFound);
    }
  }

  auto streams = openStreams(options);
  if (!streams) return fail(streams.error().wrap(cannot));
  auto info = createSuspended(*program, options, *streams);
  if (!info) return fail(info.error().wrap(cannot));
  OwnedHandle process(info->hProcess);
  OwnedHandle mainThread(info->hThread);
  // The child holds its own copies now; ours would keep the pipes from ever ending.
  streams->outWrite.reset();
  streams->errWrite.reset();
  streams->nul.reset();

  auto job = placeInJob(process.get(), options.killWithParent);
  if (!job) {
    endUnstarted(process.get());
    return fail(job.error().wrap(cannot));
  }
  if (::ResumeThread(mainThread.get()) == static_cast<DWORD>(-1)) {
    const DWORD error = ::GetLastError();
    endUnstarted(process.get());
    return fail(cannot + ": " + windowsErrorText(error));
  }

  auto s = std::make_shared<Shared>();
  s->pid = info->dwProcessId;
  s->process = process.release();
  s->job = job->release();
  s->tailLimit = std::max(options.stderrTailBytes, kMinStderrTail);
  s->out.pipe = streams->outRead.release();
  s->err.pipe = streams->errRead.release();
  try {
    if (s->out.pipe != nullptr) s->out.worker = std::thread(readLoop, s.get(), &s->out, false);
    if (s->err.pipe != nullptr) s->err.worker = std::thread(readLoop, s.get(), &s->err, true);
  } catch (const std::exception& e) {
    if (s->job != nullptr) {
      ::TerminateJobObject(s->job, kKilledExitCode);
    } else {
      ::TerminateProcess(s->process, kKilledExitCode);
    }
    return fail(cannot + ": " + e.what());
  }

  auto impl = std::make_unique<Impl>();
  impl->shared = std::move(s);
  return std::unique_ptr<Process>(new Process(std::move(impl)));
}

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Process::~Process() {
  std::shared_ptr<Shared> s = std::move(impl_->shared);
  {
    std::lock_guard lock(s->mu);
    if (s->finished) return;
  }
  // Still running, or its output not yet collected: a background thread waits for the
  // end, collects and closes the handles (the job's last, so a child bound to our life
  // stays alive until then).
  try {
    std::thread([s] {
      ::WaitForSingleObject(s->process, INFINITE);
      finish(*s);
    }).detach();
  } catch (const std::exception&) {
    // No thread to spare: keep the handles (and a killWithParent job) open for good
    // rather than end the child.
    new std::shared_ptr<Shared>(std::move(s));  // NOLINT: deliberate leak
  }
}

int Process::pid() const {
  return static_cast<int>(impl_->shared->pid);
}

bool Process::running() {
  return ::WaitForSingleObject(impl_->shared->process, 0) == WAIT_TIMEOUT;
}

std::optional<int> Process::waitFor(std::chrono::milliseconds timeout) {
  Shared& s = *impl_->shared;
  {
    std::lock_guard lock(s.mu);
    if (s.finished) return s.exitCode;
  }
  const auto ms = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INFINITE - 1);
  if (::WaitForSingleObject(s.process, static_cast<DWORD>(ms)) != WAIT_OBJECT_0) {
    return std::nullopt;
  }
  finish(s);
  std::lock_guard lock(s.mu);
  return s.exitCode;
}

int Process::wait() {
  Shared& s = *impl_->shared;
  ::WaitForSingleObject(s.process, INFINITE);
  finish(s);
  std::lock_guard lock(s.mu);
  return s.exitCode;
}

void Process::interrupt() {
  const Shared& s = *impl_->shared;
  // Works when we share the child's console.
  if (::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, s.pid)) return;
  // A hidden child has a console of its own that we are not attached to: attach to it
  // for the moment it takes to raise the event there. A process has at most one console,
  // so this is serialised; it fails (and nothing is sent) if we have a console already.
  static std::mutex consoleMu;
  std::lock_guard lock(consoleMu);
  if (::AttachConsole(s.pid)) {
    // The event goes to the child's process group only; we are not part of it.
    ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, s.pid);
    ::FreeConsole();
  }
}

void Process::kill() {
  const Shared& s = *impl_->shared;
  if (s.job != nullptr) {
    ::TerminateJobObject(s.job, kKilledExitCode);
  } else {
    ::TerminateProcess(s.process, kKilledExitCode);
  }
}

std::string Process::stdoutText() const {
  Shared& s = *impl_->shared;
  std::lock_guard lock(s.mu);
  return s.outText;
}

std::string Process::stderrTail() const {
  Shared& s = *impl_->shared;
  std::lock_guard lock(s.mu);
  return s.errTail;
}

void ensureStandardStreams() {}

}  // namespace quillnet
