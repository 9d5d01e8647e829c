#pragma once
// The routes of the control API that belong to the program shell: the page, the logo, the
// state, opening an address in the browser, and quitting.

#include <functional>
#include <string>

#include "api/control_server.h"

namespace quillnet {

class desktopApp;

// The page, for "/" and every path without a route.
ApiReply servePage(const ApiRequest&);

void registerShellRoutes(ControlServer& server, desktopApp& app,
                         std::function<bool(const std::string&)> openUrl);

// "/api/quit": stops the core before replying, then asks the entry routine to shut down.
void registerQuitRoute(ControlServer& server, desktopApp& app, std::function<void()> stopCore);

}  // namespace quillnet
