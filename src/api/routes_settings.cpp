/*
 * Registers the settings routes. Most are POST-and-token routes that read fields from the body,
 * call one settingsFlow() setter and reply with a snapshot. "/api/trusted-wifi" and
 * "/api/processes" accept any method that carries the token.
 */
#include <nlohmann/json.hpp>

#include "api/request_body.h"
#include "api/routes.h"
#include "app/desktop_app.h"
#include "core/settings_table.h"

namespace quillnet {

void registerSettingsRoutes(ControlServer& server, desktopApp& app) {
  auto route = [&](const std::string& path, auto action) {
    server.handle(path, Guard::kPostAndToken, [&app, action](const ApiRequest& req) {
      action(RequestBody(req.body));
      return snapshotReply(app, req);
    });
  };

  // One handler serves both paths; absent or non-list "apps" and "domains" reach setSplit as
  // nullopt, while a missing mode reads as empty text.
  auto split = [&app](const RequestBody& b) {
    app.settingsFlow().setSplit(b.optionalList("apps"), b.optionalList("domains"), b.text("mode"));
  };
  route("/api/exclude", split);
  route("/api/split", split);
  route("/api/lang",
        [&app](const RequestBody& b) { app.settingsFlow().setLanguage(b.text("lang")); });
  route("/api/bypass", [&app](const RequestBody& b) {
    // A missing or non-boolean ru_bypass reads as false and turns the switch off.
    app.settingsFlow().setSwitch("ru_bypass", b.flag("ru_bypass"));
  });
  // Every protection switch of the table, by the key the page knows it by; those the
  // request leaves out stay as they are.
  route("/api/tun", [&app](const RequestBody& b) {
    SettingSwitches switches;
    // Walks the settings table, not the body, so only keys of protection rows are read; a body
    // {"x":true} gives no switches, and setProtection gets an empty list.
    for (const SettingRow& row : savedSettingRows()) {
      if (!row.protection) continue;
      if (auto on = b.optionalFlag(row.pageKey)) switches.push_back({row.pageKey, *on});
    }
    app.settingsFlow().setProtection(switches);
  });
  route("/api/presets", [&app](const RequestBody& b) {
    app.settingsFlow().setSplitPresets(b.optionalList("presets"));
  });
  route("/api/channel",
        [&app](const RequestBody& b) { app.settingsFlow().setChannel(b.text("channel")); });
  route("/api/update/auto", [&app](const RequestBody& b) {
    // A missing or non-boolean "on" turns auto-update off.
    app.settingsFlow().setSwitch("auto_update", b.flag("on"));
  });
  route("/api/autostart",
        [&app](const RequestBody& b) { app.settingsFlow().setAutostart(b.flag("on")); });

  server.handle("/api/trusted-wifi", Guard::kToken, [&app](const ApiRequest& req) {
    const RequestBody b(req.body);
    // Only POST passes true as the first argument; other methods still pass the body's fields, and
    // setTrustedWifi decides what each case does.
    app.settingsFlow().setTrustedWifi(req.method == "POST", b.flag("add_current"),
                                      b.optionalList("trusted_wifi"),
                                      b.optionalFlag("auto_connect_untrusted"));
    return snapshotReply(app, req);
  });

  server.handle("/api/processes", Guard::kToken, [&app](const ApiRequest&) {
    auto names = app.settingsFlow().runningPrograms();
    // When the list of running programs is unavailable, the reply is JSON null rather than an
    // empty array.
    return ApiReply::json(names ? Json(*names) : Json(nullptr));
  });
}

}  // namespace quillnet
