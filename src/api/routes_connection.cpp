/*
 * Registers the connection routes. Each POST route parses its body, runs one connection or pause
 * action and replies with a snapshot through the shared route helper. "/api/ping" needs only the
 * token and replies with a map from server tag to latency.
 */
#include <nlohmann/json.hpp>

#include "api/request_body.h"
#include "api/routes.h"
#include "app/desktop_app.h"

namespace quillnet {

namespace {
// Each connection attempt of the latency probe.
constexpr std::chrono::milliseconds kPingTimeout{2000};
}  // namespace

void registerConnectionRoutes(ControlServer& server, desktopApp& app) {
  // The action is copied into each handler, and each call builds its own RequestBody from the
  // request.
  auto route = [&](const std::string& path, auto action) {
    server.handle(path, Guard::kPostAndToken, [&app, action](const ApiRequest& req) {
      action(RequestBody(req.body));
      return snapshotReply(app, req);
    });
  };

  route("/api/connect", [&app](const RequestBody& b) {
    // ru_bypass is applied only when the body carries it as a boolean, and it is set before
    // connectNow runs.
    if (auto ru = b.optionalFlag("ru_bypass")) app.connection().setRuBypassOnly(*ru);
    app.connection().connectNow(b.text("token"), b.flag("family_safe"), b.flag("adblock"));
  });
  route("/api/disconnect", [&app](const RequestBody&) { app.connection().disconnect(); });
  route("/api/server",
        [&app](const RequestBody& b) { app.connection().selectServer(b.text("tag")); });
  route("/api/core", [&app](const RequestBody& b) { app.connection().selectCore(b.text("core")); });
  route("/api/refresh", [&app](const RequestBody&) { app.connection().refreshRoute(); });
  // Missing or non-integer minutes read as 0 and are passed on as they are.
  route("/api/pause",
        [&app](const RequestBody& b) { app.pauseFlow().pause(b.integer("minutes")); });
  route("/api/scenario",
        [&app](const RequestBody& b) { app.pauseFlow().applyScenarioRoute(b.text("id")); });
  route("/api/rotate-ip", [&app](const RequestBody&) { app.connection().rotateExit(); });

  server.handle("/api/ping", Guard::kToken, [&app](const ApiRequest&) {
    Json out = Json::object();
    // Each server's result goes in under its tag.
    for (const auto& [tag, ms] : app.connection().pingServers(kPingTimeout)) out[tag] = ms;
    return ApiReply::json(out);
  });
}

}  // namespace quillnet
