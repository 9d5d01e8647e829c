// The snapshot every route that changes something replies with, and "/api/state" gives.

#include "api/routes.h"
#include "app/desktop_app.h"

namespace quillnet {

ApiReply snapshotReply(desktopApp& app, const ApiRequest& req) {
  return ApiReply::jsonText(app.snapshotReply(req.queryParam("since")));
}

}  // namespace quillnet
