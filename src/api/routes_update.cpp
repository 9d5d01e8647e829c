#include "api/routes.h"
#include "app/desktop_app.h"

namespace quillnet {

void registerUpdateRoutes(ControlServer& server, desktopApp& app) {
  server.handle("/api/update/check", Guard::kPostAndToken, [&app](const ApiRequest&) {
    app.updates().checkAndMaybeInstall(false);
    return ApiReply::jsonText(app.snapshotReply());
  });
  // Answers before the download starts; progress and outcome show in later snapshots.
  server.handle("/api/update/install", Guard::kPostAndToken, [&app](const ApiRequest&) {
    app.updates().startInstallUpdate();
    return ApiReply::jsonText(app.snapshotReply());
  });
}

}  // namespace quillnet
