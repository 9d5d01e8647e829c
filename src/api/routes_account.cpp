// "/api/unlink", "/api/device/rename", "/api/pair/start", "/api/pair/poll".
#include <nlohmann/json.hpp>

#include "api/request_body.h"
#include "api/routes.h"
#include "app/desktop_app.h"
#include "util/strings.h"

namespace quillnet {

namespace {

// Pairing failures reach the page as a 502 with the error message, whereas unlink and rename store
// theirs in the state's lastErr and still reply with a snapshot.
ApiReply pairingError(const Error& e) {
  return ApiReply::json(Json{{"error", e.message()}, {"status", "error"}}, 502);
}

}  // namespace

void registerAccountRoutes(ControlServer& server, desktopApp& app) {
  server.handle("/api/unlink", Guard::kPostAndToken, [&app](const ApiRequest& req) {
    const RequestBody b(req.body);
    app.account().unlinkDevice(b.text("token"), b.text("hwid"));
    return snapshotReply(app, req);
  });

  server.handle("/api/device/rename", Guard::kPostAndToken, [&app](const ApiRequest& req) {
    const RequestBody b(req.body);
    app.account().renameDevice(b.text("token"), b.text("hwid"), b.text("label"));
    return snapshotReply(app, req);
  });

  // Needs no body; it replies with the pairing code as JSON, not with a snapshot.
  server.handle("/api/pair/start", Guard::kPostAndToken, [&app](const ApiRequest&) {
    auto code = app.account().startPairing();
    if (!code) return pairingError(code.error());
    return ApiReply::json(toJson(*code));
  });

  server.handle("/api/pair/poll", Guard::kToken, [&app](const ApiRequest& req) {
    // The code comes from the query, trimmed of spaces; a blank or missing one gets a 400 before
    // any service call.
    const std::string code(trimSpace(req.queryParam("code").value_or("")));
    if (code.empty()) return ApiReply{400, "text/plain; charset=utf-8", "missing code\n", {}};
    auto polled = app.account().pollPairing(code);
    if (!polled) return pairingError(polled.error());
    // Until the device is linked, the service's reply goes back as it is; once linked, the reply
    // carries the fresh state and the kept subscription.
    if (!polled->linked) return ApiReply::json(toJson(polled->reply));
    OrderedJson o = OrderedJson::object();  // keys in ascending order
    o["state"] = app.snapshot();
    o["status"] = "linked";
    o["token"] = polled->kept;
    return ApiReply::json(o);
  });
}

}  // namespace quillnet
