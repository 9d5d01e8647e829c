#pragma once
// The control API's routes, in groups: the program shell (page, logo, state, opening an
// address, quitting), the connection, the settings, the account and tools, and updates.
// Each handler reads its body, calls the feature of the application it serves (its
// connection(), pauseFlow(), settingsFlow(), account() or updates()), and replies with a
// fresh snapshot.

#include <functional>
#include <string>

#include "api/control_server.h"

namespace quillnet {

class desktopApp;

// The snapshot a route replies with. With "since" in the request's query (the revision of
// the presets, profile and server list the page holds) the reply names the current revision
// and leaves those three out when the page has them already; without it, the whole snapshot.
ApiReply snapshotReply(desktopApp& app, const ApiRequest& req);

// The page, for "/" and every path without a route.
ApiReply servePage(const ApiRequest&);

void registerShellRoutes(ControlServer& server, desktopApp& app,
                         std::function<bool(const std::string&)> openUrl);

// "/api/quit": stops the core before replying, then asks the entry routine to shut down.
void registerQuitRoute(ControlServer& server, desktopApp& app, std::function<void()> stopCore);

// "/api/connect", "/api/disconnect", "/api/server", "/api/core", "/api/ping",
// "/api/refresh", "/api/pause", "/api/scenario", "/api/rotate-ip".
void registerConnectionRoutes(ControlServer& server, desktopApp& app);

// "/api/exclude" and "/api/split", "/api/lang", "/api/bypass", "/api/tun", "/api/presets",
// "/api/channel", "/api/update/auto", "/api/autostart", "/api/trusted-wifi",
// "/api/processes".
void registerSettingsRoutes(ControlServer& server, desktopApp& app);

// "/api/unlink", "/api/device/rename", "/api/pair/start", "/api/pair/poll".
void registerAccountRoutes(ControlServer& server, desktopApp& app);

// "/api/diag", "/api/check-ip".
void registerToolRoutes(ControlServer& server, desktopApp& app);

// "/api/update/check" (waits for the check) and "/api/update/install" (starts the install
// in the background).
void registerUpdateRoutes(ControlServer& server, desktopApp& app);

}  // namespace quillnet
