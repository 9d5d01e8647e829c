#include "api/routes.h"

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/desktop_app.h"
#include "ui/embedded.h"

namespace quillnet {

ApiReply servePage(const ApiRequest&) {
  // The page carries its own Content-Security-Policy (script and style allowed by their
  // hashes). What a policy in the document cannot say goes here: no other site may frame
  // the page and steer clicks on it.
  return ApiReply{200,
                  "text/html; charset=utf-8",
                  std::string(ui::pageHtml()),
                  {{"Content-Security-Policy", "frame-ancestors 'none'"},
                   {"X-Frame-Options", "DENY"},
                   {"X-Content-Type-Options", "nosniff"},
                   {"Referrer-Policy", "no-referrer"}}};
}

void registerShellRoutes(ControlServer& server, desktopApp& app,
                         std::function<bool(const std::string&)> openUrl) {
  server.handle("/logo.png", Guard::kNone, [](const ApiRequest&) {
    return ApiReply{
        200, "image/png", std::string(ui::logoPng()), {{"Cache-Control", "max-age=86400"}}};
  });

  server.handle("/api/state", Guard::kNone,
                [&app](const ApiRequest& req) { return snapshotReply(app, req); });

  server.handle("/api/open", Guard::kPostAndToken,
                [openUrl = std::move(openUrl)](const ApiRequest& req) {
                  std::string url;
                  if (auto body = parseFirstJsonValue(req.body)) readString(*body, "url", url);
                  bool ok = !url.empty() && openUrl(url);
                  return ApiReply::json(Json{{"ok", ok}});
                });
}

void registerQuitRoute(ControlServer& server, desktopApp& app, std::function<void()> stopCore) {
  server.handle("/api/quit", Guard::kPostAndToken,
                [&server, &app, stopCore = std::move(stopCore)](const ApiRequest&) {
                  // Nothing the page sends from now on may start work the shutdown would
                  // have to wait for or undo.
                  server.stopDispatching();
                  if (stopCore) stopCore();
                  app.quitCh.post();  // dropped when a request is already pending
                  return ApiReply{200, "application/json", R"({"ok":true})", {}};
                });
}

}  // namespace quillnet
