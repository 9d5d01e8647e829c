// "/api/diag" and "/api/check-ip".
#include <nlohmann/json.hpp>

#include "api/request_body.h"
#include "api/routes.h"
#include "app/desktop_app.h"

namespace quillnet {

void registerToolRoutes(ControlServer& server, desktopApp& app) {
  // With upload true the report is also sent and its code returned; otherwise code keeps its
  // default.
  server.handle("/api/diag", Guard::kPostAndToken, [&app](const ApiRequest& req) {
    const RequestBody b(req.body);
    DiagOutcome out = app.account().runDiagnostics(b.flag("upload"));
    OrderedJson o = OrderedJson::object();
    o["code"] = out.code;
    o["report"] = toJson(out.report);
    return ApiReply::json(o);
  });

  // Needs only the token, for any method.
  server.handle("/api/check-ip", Guard::kToken, [&app](const ApiRequest&) {
    return ApiReply::json(app.account().checkExitAddress());
  });
}

}  // namespace quillnet
