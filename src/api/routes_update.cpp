#include "api/routes.h"
#include "app/desktop_app.h"

namespace quillnet {

void registerUpdateRoutes(ControlServer& server, desktopApp& app) {
  server.handle("/api/update/check", Guard::kPostAndToken, [&app](const ApiRequest& req) {
    app.updates().checkAndMaybeInstall(false);
    return snapshotReply(app, req);
  });
  // Answers before the download starts; progress and outcome show in later snapshots.
  server.handle("/api/update/install", Guard::kPostAndToken, [&app](const ApiRequest& req) {
    app.updates().startInstallUpdate();
    return snapshotReply(app, req);
  });
}

}  // namespace quillnet
