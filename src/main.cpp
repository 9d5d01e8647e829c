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
#include "app/data_dir.h"
#include "app/desktop_app.h"
#include "app/identity.h"
#include "app/instance.h"
#include "app/leftover_core.h"
#include "app/settings_file.h"
#include "core/local_ports.h"
#include "platform/desktop.h"
#include "platform/signals.h"
#include "platform/system_proxy.h"
#include "service/service_client.h"
#include "tunnel/provisioning.h"
#include "tunnel/runner.h"
#include "util/files.h"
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
  std::unique_ptr<Desktop> desktop = makeDesktop(settings.intervals.trayProbe);
  auto openWindow = [&](const std::string& url) {
    if (settings.openWindow) desktop->openBrowserWindow(url);
  };

  const std::string dataDir = appDataDir(envLookup);
  if (checkExistingInstance(dataDir, openWindow)) return 0;

  std::string hwid = loadOrCreateHWID(dataDir);
  std::string csrf = randomHex(16);

  // A system proxy that a crashed run left pointing at us would keep the user offline.
  std::unique_ptr<SystemProxy> systemProxy = makeSystemProxy();
  clearLeftoverProxy(*systemProxy, kProxyPort);
  endLeftoverCore(dataDir);  // a core that outlived a killed run still holds the ports
  const ServiceClient service(settings);
  RunnerOptions runnerOptions;
  runnerOptions.dataDir = dataDir;
  runnerOptions.systemProxy = systemProxy.get();
  runnerOptions.ensureBinary = [&](std::string_view core) {
    ProvisionContext ctx{service, settings, dataDir, executableDir()};
    return ensureCoreBinary(ctx, core);
  };
  auto runner = std::make_shared<TunnelRunner>(runnerOptions);
  desktopApp app(dataDir, hwid, csrf, settings, runner);
  app.loadState();
  [[maybe_unused]] const bool autoConnect = applyCommandLine(app, args);

  ControlServer server(csrf, servePage);
  registerShellRoutes(server, app, [&](const std::string& url) { return desktop->openUrl(url); });
  auto port = server.listen();
  if (!port) {
    std::fprintf(stderr, "%s\n", port.error().message().c_str());
    return 1;
  }
  registerQuitRoute(server, app, [&] { runner->Stop(); });
  server.start();

  const std::string pageUrl = "http://127.0.0.1:" + std::to_string(*port);
  saveUIURL(dataDir, pageUrl);
  std::function<void()> stopTray = [] {};
  if (settings.openWindow) stopTray = desktop->startTrayHelper(pageUrl);
  openWindow(pageUrl);

  while (!app.quitCh.waitFor(std::chrono::milliseconds(0))) {
    if (waitQuitSignal(std::chrono::milliseconds(100))) break;
  }

  server.stopDispatching();
  runner->Stop();  // also takes the system proxy back
  // Waits for requests still in their handlers: they use the objects of this frame.
  server.stop();
  stopTray();
  clearUIURL(dataDir);
  return 0;
}
