#include "tunnel/runner.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <optional>

#include "core/local_ports.h"
#include "tunnel/core_record.h"
#include "util/core_names.h"
#include "util/files.h"
#include "util/log.h"
#include "util/process.h"
#include "util/strings.h"

namespace quillnet {

namespace fs = std::filesystem;

namespace {
constexpr size_t kErrorTailBytes = 220;

std::string lastBytes(std::string_view text, size_t n) {
  return std::string(text.size() > n ? text.substr(text.size() - n) : text);
}

std::string exitText(int code) {
  return "exit status " + std::to_string(code);
}

// The system proxy left on after the core ended points at nothing: the user has no
// network until it is switched off by hand, so a failure is worth a line.
void switchOffSystemProxy(SystemProxy& proxy) {
  if (auto st = proxy.disable(); !st) {
    logLine("Failed to switch the system proxy off: " + st.error().message());
  }
}
}  // namespace

Error errTunPrivileges() {
  return Error("TUN требует прав администратора/root — откат на системный прокси",
               ErrorKind::kTunPrivileges);
}

// What the watcher thread of one process publishes, and what the starter decides.
struct TunnelRunner::Core {
  std::unique_ptr<Process> proc;
  bool tun = false;
  Clock* clock = nullptr;
  std::mutex mu;
  std::condition_variable_any cv;
  bool ended = false;
  std::atomic<bool> done{false};  // the watcher thread has finished
  int exitCode = 0;
  std::string errTail;
  uint64_t generation = 0;
  enum class Fate { kUndecided, kSupervised, kAbandoned } fate = Fate::kUndecided;

  bool waitEnded(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu);
    return clock->waitFor(lock, cv, {}, timeout, [&] { return ended; });
  }
  void decide(Fate f) {
    {
      std::lock_guard lock(mu);
      fate = f;
    }
    cv.notify_all();
  }
};

TunnelRunner::TunnelRunner(RunnerOptions options) : opts_(std::move(options)) {}

TunnelRunner::~TunnelRunner() {
  stop();
  std::vector<std::pair<std::shared_ptr<Core>, std::thread>> watchers;
  {
    std::lock_guard lock(watchersMu_);
    watchers.swap(watchers_);
  }
  for (auto& [core, t] : watchers) t.join();
}

Status TunnelRunner::startCoreWithMode(std::string_view core, std::string_view config,
                                       int proxyPort, bool tun) {
  const std::string coreName(core == kXrayCore ? kXrayExecutable : kSingboxExecutable);
  Result<std::string> binary =
      opts_.ensureBinary ? opts_.ensureBinary(core) : fail("ядро " + coreName + " не настроено");
  if (!binary) {
    // What the last start attempt ran into, as a failed start of the core itself shows.
    std::lock_guard life(lifecycleMu_);
    stopLocked();
    std::lock_guard lock(mu_);
    lastError_ = binary.error().message();
    return fail(binary.error());
  }
  auto started = startCore({std::string(core), *binary, std::string(config), proxyPort, tun});
  if (!started) return fail(started.error());
  return {};
}

Result<uint64_t> TunnelRunner::startCore(const CoreLaunch& launch) {
  std::lock_guard life(lifecycleMu_);
  stopLocked();
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    generation = ++generation_;
  }
  auto spawned = spawnCore(launch, generation);
  if (!spawned) return fail(spawned.error());
  const std::shared_ptr<Core>& c = *spawned;

  if (launch.tun) {
    // A TUN core that is still up after the window has its interface.
    if (!c->waitEnded(opts_.tunStartWindow)) return adopt(c, launch);
    abandon(*c);
    std::string out = errorOutput(*c);
    if (c->exitCode == 0 && out.empty()) return fail(errTunPrivileges());
    return fail(Error(errTunPrivileges().message() + ": " + out, ErrorKind::kTunPrivileges));
  }

  if (c->waitEnded(opts_.proxyStartWindow)) {
    abandon(*c);
    std::string out = errorOutput(*c);
    std::string prefix = "ядро " + std::string(launch.core) + " завершилось при старте: ";
    if (!out.empty()) return fail(prefix + lastBytes(out, kErrorTailBytes));
    return fail(prefix + exitText(c->exitCode));
  }
  Status proxyOn = opts_.systemProxy ? opts_.systemProxy->enable(launch.proxyPort) : Status{};
  if (!proxyOn) {
    c->proc->kill();
    c->waitEnded(std::chrono::hours(1));
    abandon(*c);
    return fail(proxyOn.error().wrap("не удалось включить системный прокси"));
  }
  return adopt(c, launch);
}

Result<std::shared_ptr<TunnelRunner::Core>> TunnelRunner::spawnCore(const CoreLaunch& launch,
                                                                    uint64_t generation) {
  const fs::path configPath = fs::path(opts_.dataDir) / kRuntimeConfigFile;
  // Made afresh at every start and read by the core at once: no flush to wait for. The same
  // configuration again (a reconnect) is already there.
  if (auto st = writeFileIfChanged(configPath, launch.config, Durability::kReplaceOnly); !st) {
    return fail(st.error());
  }

  ProcessOptions po;
  po.argv = {launch.executable, "run", "-c", configPath.string()};
  po.hidden = true;
  po.captureStderr = true;
  po.stderrTailBytes = 4096;
  po.killWithParent = true;  // a crashed client must not leave a core holding the port
  auto started = Process::start(po);
  if (!started) {
    return fail(started.error().wrap("ошибка запуска ядра " + std::string(launch.core)));
  }

  auto c = std::make_shared<Core>();
  c->clock = opts_.clock;
  c->proc = std::move(*started);
  c->tun = launch.tun;
  c->generation = generation;
  // From here until the core is known to have ended. Best effort, like the other markers:
  // without it only the clean-up after a killed client is lost.
  if (auto st = saveCoreRecord(opts_.dataDir, {c->proc->pid(), coreRecordPath(launch.executable)});
      !st) {
    logLine("Failed to save the core record: " + st.error().message());
  }
  watch(c);
  return c;
}

void TunnelRunner::watch(const std::shared_ptr<Core>& c) {
  std::lock_guard lock(watchersMu_);
  // Watchers of processes long gone are joined here so they do not pile up.
  for (auto it = watchers_.begin(); it != watchers_.end();) {
    if (it->first->done) {
      it->second.join();
      it = watchers_.erase(it);
    } else {
      ++it;
    }
  }
  watchers_.emplace_back(c, std::thread([this, c] {
                           supervise(c);
                           c->done = true;
                         }));
}

Result<uint64_t> TunnelRunner::adopt(const std::shared_ptr<Core>& c, const CoreLaunch& launch) {
  {
    std::lock_guard lock(mu_);
    cmd_ = c;
    running_ = true;
    tunMode_ = launch.tun;
    proxyPort_ = launch.proxyPort;
    lastError_.clear();
  }
  // Flushed, since it is what a later start falls back on; the same bytes are not written
  // and flushed again.
  if (auto st = writeFileIfChanged(fs::path(opts_.dataDir) / kLastKnownGoodFile, launch.config);
      !st) {
    logLine("Failed to save the last configuration that started: " + st.error().message());
  }
  c->decide(Core::Fate::kSupervised);
  return c->generation;
}

void TunnelRunner::abandon(Core& c) {
  c.decide(Core::Fate::kAbandoned);
  clearCoreRecord(opts_.dataDir);
}

std::string TunnelRunner::errorOutput(Core& c) {
  std::lock_guard lock(c.mu);
  return std::string(trimSpace(c.errTail));
}

// The watcher of one process: publishes its end, then, once the starter has handed it
// over, acts as its exit supervisor.
void TunnelRunner::supervise(const std::shared_ptr<Core>& c) {
  int code = c->proc->wait();
  {
    std::lock_guard lock(c->mu);
    c->ended = true;
    c->exitCode = code;
    c->errTail = c->proc->stderrTail();
  }
  c->cv.notify_all();
  {
    std::unique_lock lock(c->mu);
    c->cv.wait(lock, [&] { return c->fate != Core::Fate::kUndecided; });
    if (c->fate != Core::Fate::kSupervised) return;
  }
  {
    // As a stop does: under the lifecycle lock, so that no start or stop runs between the
    // end of this core and the system proxy being switched off, but not under the lock of
    // the fields, so that status() never waits for the command ("reg" can take seconds).
    // The starter has already handed this core over, so no one holding the lifecycle lock
    // waits for this thread.
    std::lock_guard life(lifecycleMu_);
    {
      std::lock_guard lock(mu_);
      if (cmd_ != c) return;  // a newer start or a stop has taken over
      running_ = false;
      tunMode_ = false;
      cmd_.reset();
      std::string out(trimSpace(c->errTail));
      if (code != 0 && !out.empty()) lastError_ = lastBytes(out, kErrorTailBytes);
    }
    // A start that follows waits for the lifecycle lock, so its own record cannot have
    // been written yet.
    clearCoreRecord(opts_.dataDir);
    if (!c->tun && opts_.systemProxy) switchOffSystemProxy(*opts_.systemProxy);
  }
  if (opts_.onCoreExit) opts_.onCoreExit(c->generation);
}

void TunnelRunner::stop() {
  std::lock_guard life(lifecycleMu_);
  stopLocked();
}

void TunnelRunner::stopLocked() {
  std::shared_ptr<Core> c;
  {
    std::lock_guard lock(mu_);
    c = std::move(cmd_);
    cmd_.reset();
    running_ = false;
  }
  if (opts_.systemProxy) switchOffSystemProxy(*opts_.systemProxy);
  if (!c) return;
  c->proc->interrupt();
  if (!c->waitEnded(opts_.stopGrace)) {
    c->proc->kill();
    c->waitEnded(std::chrono::hours(1));
  }
  clearCoreRecord(opts_.dataDir);
}

RunnerStatus TunnelRunner::status() {
  std::lock_guard lock(mu_);
  return {running_, proxyPort_, lastError_, generation_};
}

std::size_t TunnelRunner::watchedCores() {
  std::lock_guard lock(watchersMu_);
  std::size_t n = 0;
  for (const auto& [core, thread] : watchers_) {
    if (!core->done) ++n;
  }
  return n;
}

bool TunnelRunner::tunMode() {
  std::lock_guard lock(mu_);
  return tunMode_;
}

}  // namespace quillnet
