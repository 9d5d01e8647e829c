// Quillnet: entry routine. Reads the environment and the command line, wires the modules
// together, serves until asked to quit, and shuts down in order.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "api/control_server.h"
#include "api/routes.h"
#include "app/command_line.h"
#include "app/connection_controller.h"
#include "app/data_dir.h"
#include "app/desktop_app.h"
#include "app/identity.h"
#include "app/instance.h"
#include "app/leftover_core.h"
#include "app/settings_file.h"
#include "app/uninstall_cleanup.h"
#include "app/update_install.h"
#include "core/local_ports.h"
#include "platform/autostart.h"
#include "platform/desktop.h"
#include "platform/running_processes.h"
#include "platform/signals.h"
#include "platform/system_proxy.h"
#include "platform/wifi_name.h"
#include "service/service_client.h"
#include "tunnel/provisioning.h"
#include "util/files.h"
#include "util/instance_lock.h"
#include "util/private_dir.h"
#include "util/process.h"
#include "util/settings.h"
#include "util/socket.h"

using namespace quillnet;

namespace {

std::optional<std::string> envLookup(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// One line on standard output, out at once (a pipe would otherwise hold it back).
void printLine(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// One instance per data folder: the holder of this lock, for the life of the process. A
// program started by a self-update waits for the one it replaces to end and let go.
Result<InstanceLock> takeInstanceLock(const std::string& dataDir,
                                      const std::vector<std::string>& args) {
  const auto previous = previousInstancePid(args);
  // The program being replaced is still ending (it quits as soon as it has started us):
  // wait for it first, so that a slow exit never leaves the new program handing over to a
  // process that is going away. Its end is not checked: the lock below is what counts.
  if (previous) (void)waitProcessEnded(*previous, kPreviousInstanceWait);
  return previous ? InstanceLock::acquire(dataDir, kPreviousInstanceWait)
                  : InstanceLock::tryAcquire(dataDir);
}

ControllerOptions controllerOptions(const ServiceClient& service, const Settings& settings,
                                    const std::string& dataDir, SystemProxy& systemProxy) {
  ControllerOptions options;
  options.runner.dataDir = dataDir;
  options.runner.systemProxy = &systemProxy;
  options.trafficInterval = settings.intervals.trafficSample;
  options.ensureBinary = [&service, &settings, dataDir](std::string_view core,
                                                        std::stop_token stop) {
    ProvisionContext ctx{service, settings, dataDir, executableDir()};
    ctx.stop = std::move(stop);
    return ensureCoreBinary(ctx, core);
  };
  return options;
}

// What the application reaches the system through. Everything referred to outlives it.
AppServices appServices(const ServiceClient& service, ConnectionController& controller,
                        Autostart& autostart, const Settings& settings, const std::string& dataDir,
                        const std::filesystem::path& selfPath, const std::string& hwid) {
  AppServices services;
  services.service = &service;
  services.controller = &controller;
  services.autostartEnabled = [&autostart] { return autostart.isAutostartEnabled(); };
  services.setAutostart = [&autostart](bool on) { return autostart.setAutostart(on); };
  services.wifiName = [] { return currentWifiSSID(); };
  services.runningPrograms = [] { return listRunningProcesses(); };
  services.installDesktopUpdate = [&service, &settings, dataDir, selfPath, hwid](
                                      bool autostartArg, const std::string& channel,
                                      const std::function<void()>& beforeDownload,
                                      std::stop_token stop) {
    UpdateInstall install{service, dataDir, settings.releasePublicKey, autostartArg, channel, hwid};
    install.executable = selfPath;
    install.beforeDownload = beforeDownload;
    install.stop = std::move(stop);
    return installDesktopUpdate(install);
  };
  return services;
}

void registerRoutes(ControlServer& server, desktopApp& app, Desktop& desktop) {
  registerShellRoutes(server, app,
                      [&desktop](const std::string& url) { return desktop.openUrl(url); });
  registerConnectionRoutes(server, app);
  registerSettingsRoutes(server, app);
  registerAccountRoutes(server, app);
  registerToolRoutes(server, app);
  registerUpdateRoutes(server, app);
}

// How long the background work waits at most for the page's first reply.
constexpr std::chrono::milliseconds kBackgroundWorkWait{200};

// Background work, in order: the periodic refresh, auto-heal and the Wi-Fi watcher, the
// presets download, the start-up profile refresh (when no connect was asked for), the
// update loop, and the connect that the command line asked for.
void startBackgroundWork(desktopApp& app, bool autoConnect) {
  app.connection().startPeriodicRefresh();
  app.startAutoHealLoop();
  app.startWifiWatcher();
  app.account().startPresetsTask();  // the presets the page lists; the built-in ones until then
  const bool tokenSaved = !app.state().get().saved.Token.empty();
  if (!autoConnect && tokenSaved) app.connection().startStartupProfileTask();
  app.updates().startUpdateLoop();
  if (autoConnect && tokenSaved) app.connection().startConnectAtStart();
}

// Until the page's quit or the system's quit signal.
void waitForQuit(desktopApp& app) {
  while (!app.quitCh.waitFor(std::chrono::milliseconds(0))) {
    if (waitQuitSignal(std::chrono::milliseconds(100))) break;
  }
}

void shutDown(ControlServer& server, desktopApp& app, ConnectionController& controller) {
  server.stopDispatching();
  // Service calls still running in a route (a connect fetching its profile) end now rather
  // than after their own time-outs, which server.stop() would wait for.
  app.requestShutdown();
  // Ends a download in progress and refuses later starts; also takes the system proxy back.
  controller.close();
  // Waits for requests still in their handlers: they use the objects of main's frame.
  server.stop();
  app.stopBackground();
}

}  // namespace

int main(int argc, char** argv) {
  ensureStandardStreams();  // a launcher may have closed them; nothing else may take 0-2
  installQuitSignals();     // before any thread exists, so every thread inherits the mask
  // Many local connections must meet the control server's own cap, not the descriptor limit.
  raiseDescriptorLimit();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  std::string warning;
  const Settings settings = loadSettings(envLookup, warning);
  if (!warning.empty()) std::fprintf(stderr, "%s\n", warning.c_str());
  const std::string dataDir = appDataDir(envLookup);
  if (wantsUninstallCleanup(args)) {
    // The uninstaller's run: it serves nothing and leaves the data folder as it is.
    std::unique_ptr<SystemProxy> proxy = makeSystemProxy();
    std::unique_ptr<Autostart> autostart =
        makeAutostart({}, [](const std::string& name) { return envLookup(name.c_str()); });
    UninstallCleanup cleanup;
    cleanup.dataDir = dataDir;
    cleanup.proxy = proxy.get();
    cleanup.autostart = autostart.get();
    cleanup.proxyPort = kProxyPort;
    if (auto st = runUninstallCleanup(cleanup); !st) {
      std::fprintf(stderr, "%s\n", st.error().message().c_str());
      return 1;
    }
    return 0;
  }
  std::unique_ptr<Desktop> desktop = makeDesktop(dataDir, settings.intervals.trayProbe);
  auto openWindow = [&](const std::string& url) {
    if (settings.openWindow) desktop->openBrowserWindow(url);
  };

  // Taken now: once a self-update has swapped the files, this process's path names ".old".
  const std::filesystem::path selfPath = updateTargetPath();
  // Another account must not be able to plant what this program later runs or trusts.
  if (auto checked = securePrivateDir(dataDir); !checked) {
    std::fprintf(stderr, "%s\n", checked.error().message().c_str());
    return 1;
  }
  auto instanceLock = takeInstanceLock(dataDir, args);
  if (!instanceLock) {
    std::fprintf(stderr, "%s\n", instanceLock.error().message().c_str());
    return 1;
  }
  if (!instanceLock->held()) {
    // The holder owns the system proxy, the core and the marker: leave them all alone.
    const auto handOver = [&](const std::string& url) {
      printLine(handedOverNotice(url));
      openWindow(url);
    };
    if (!handOverToRunningInstance(dataDir, handOver)) {
      std::fprintf(stderr,
                   "Quillnet is already running for this user, but its page did not answer\n");
    }
    return 0;
  }

  std::string hwid = loadOrCreateHWID(dataDir);
  std::string csrf = randomHex(16);
  // Loopback is open to every account of the machine: only those who know this key (the
  // user's own address file, the window opened with it) are served.
  const std::string accessKey = randomHex(16);

  // A system proxy that a crashed run left pointing at us would keep the user offline.
  std::unique_ptr<SystemProxy> systemProxy = makeSystemProxy();
  clearLeftoverProxy(*systemProxy, kProxyPort);
  endLeftoverCore(dataDir);  // a core that outlived a killed run still holds the ports
  const ServiceClient service(settings);
  ConnectionController controller(controllerOptions(service, settings, dataDir, *systemProxy));

  // Platform facts are used through this program's own implementations.
  std::unique_ptr<Autostart> autostart =
      makeAutostart({}, [](const std::string& name) { return envLookup(name.c_str()); });
  desktopApp app(dataDir, hwid, csrf, settings,
                 appServices(service, controller, *autostart, settings, dataDir, selfPath, hwid));
  const bool autoConnect = applyCommandLine(app.state(), app.settings, args);

  ControlServer server(csrf, accessKey, servePage);
  registerRoutes(server, app, *desktop);
  auto port = server.listen();
  if (!port) {
    std::fprintf(stderr, "%s\n", port.error().message().c_str());
    return 1;
  }
  registerQuitRoute(server, app, [&] {
    app.requestShutdown();
    controller.close();
  });
  server.start();
  // The copies a self-update left behind are gone before the new program says it serves.
  cleanupOldBinary(selfPath);
  // The address goes out as soon as it answers; the background work starts after it.
  const std::string pageUrl = "http://127.0.0.1:" + std::to_string(*port) + "/?k=" + accessKey;
  saveUIURL(dataDir, pageUrl);
  printLine(servingNotice(pageUrl));  // after the address file: what it names answers
  // The page's first reply is on its way: its texts are encoded meanwhile, not after it asks.
  (void)app.snapshotReply();

  std::function<void()> stopTray = [] {};
  if (settings.openWindow) stopTray = desktop->startTrayHelper(pageUrl);
  openWindow(pageUrl);
  // A start is waited on for the page's first reply. The background work (service requests
  // and their TLS set-up, system commands, threads) would only compete with that reply for
  // the processor, so it begins once a reply has gone out, or after a moment when no page
  // asks (a start at login).
  server.waitForFirstReply(kBackgroundWorkWait);
  if (!app.shutdownRequested()) startBackgroundWork(app, autoConnect);

  waitForQuit(app);
  shutDown(server, app, controller);
  stopTray();
  clearUIURL(dataDir, pageUrl);
  return 0;
}
