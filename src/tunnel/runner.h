#pragma once
// The one supervised proxy-core process: started from a configuration, judged alive or dead
// within a short window, watched for as long as it runs, and stopped. In proxy mode the
// system proxy follows the core. While a core runs, "core.pid" in the data directory names
// it (tunnel/core_record.h), so that a later run can end one that outlived its client.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/system_proxy.h"
#include "util/clock.h"
#include "util/error.h"

namespace quillnet {

// A TUN start that the system refused. Recognised by kind, also through wrapping.
Error errTunPrivileges();

struct RunnerStatus {
  bool running = false;
  int proxyPort = 0;
  std::string lastError;
  // The start this status belongs to (0 before the first start). Every start takes a new
  // number, so a late report about an older core can be told apart.
  uint64_t generation = 0;
};

// One core to start: which one, the executable that provisioning found, and its settings.
struct CoreLaunch {
  std::string core;  // "xray" or sing-box (any other name)
  std::string executable;
  std::string config;
  int proxyPort = 0;
  bool tun = false;
};

struct RunnerOptions {
  std::string dataDir;
  // Path of the core executable for a core name, provisioning it when needed; used only by
  // startCoreWithMode (callers of startCore provision themselves, outside the runner).
  std::function<Result<std::string>(std::string_view core)> ensureBinary;
  // Told when a supervised core ends on its own (not through Stop or a newer start), with
  // the generation of that start. Runs on the watcher thread with no runner lock held.
  std::function<void(uint64_t generation)> onCoreExit;
  SystemProxy* systemProxy = nullptr;  // not owned; must outlive the runner
  std::chrono::milliseconds proxyStartWindow{250};
  std::chrono::milliseconds tunStartWindow{350};
  std::chrono::milliseconds stopGrace{1500};
  // What the start windows and the grace period are measured by; must outlive the runner.
  Clock* clock = &steadyClock();
};

class TunnelRunner {
 public:
  explicit TunnelRunner(RunnerOptions options);
  ~TunnelRunner();
  TunnelRunner(const TunnelRunner&) = delete;
  TunnelRunner& operator=(const TunnelRunner&) = delete;

  // Stops any previous core, then starts the one described. On success returns the
  // generation of this start.
  Result<uint64_t> startCore(const CoreLaunch& launch);
  // Provisions the executable through RunnerOptions::ensureBinary (outside the lifecycle
  // lock), then startCore.
  Status startCoreWithMode(std::string_view core, std::string_view config, int proxyPort, bool tun);
  // Ends the core (interrupt, then kill after the grace period) and switches the system
  // proxy off. Returns once the process is gone.
  void stop();
  RunnerStatus status();
  bool tunMode();
  // The cores whose watchers have not finished: each ends once its process has ended and
  // its exit has been dealt with.
  std::size_t watchedCores();

  struct Core;  // one started process and what its watcher learned

 private:
  void stopLocked();
  // The steps of startCore: the process and its watcher; taking a core that started as the
  // running one; letting go of one that did not.
  Result<std::shared_ptr<Core>> spawnCore(const CoreLaunch& launch, uint64_t generation);
  void watch(const std::shared_ptr<Core>& core);
  Result<uint64_t> adopt(const std::shared_ptr<Core>& core, const CoreLaunch& launch);
  void abandon(Core& core);
  static std::string errorOutput(Core& core);
  void supervise(const std::shared_ptr<Core>& core);

  const RunnerOptions opts_;
  // Held across a whole start or stop, and by the exit supervisor while it clears up after
  // a core that ended on its own, so that they never interleave, whoever asks. The system
  // proxy commands run under this lock only.
  std::mutex lifecycleMu_;
  // Guards the fields below; held only for copies, never across a command or a wait.
  std::mutex mu_;
  std::shared_ptr<Core> cmd_;
  bool running_ = false;
  bool tunMode_ = false;
  std::string lastError_;
  int proxyPort_ = 0;
  uint64_t generation_ = 0;

  std::mutex watchersMu_;
  std::vector<std::pair<std::shared_ptr<Core>, std::thread>> watchers_;
};

}  // namespace quillnet
