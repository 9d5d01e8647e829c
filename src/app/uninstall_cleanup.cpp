#include "app/uninstall_cleanup.h"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/data_dir.h"
#include "app/instance.h"
#include "app/leftover_core.h"
#include "util/http_client.h"
#include "util/instance_lock.h"
#include "util/json.h"
#include "util/page_address.h"

namespace quillnet {

namespace fs = std::filesystem;

bool wantsUninstallCleanup(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    if (arg == kUninstallCleanupArgument) return true;
  }
  return false;
}

bool askRunningInstanceToQuit(const std::string& dataDir, std::chrono::milliseconds timeout) {
  const auto address = parsePageAddress(readUIURL(dataDir));
  if (!address) return false;
  HttpClient client(instanceClientOptions(timeout));
  const HttpHeaders headers = instanceHeaders(*address);
  auto state = client.get(address->base + "/api/state", headers);
  if (!state || state->status != 200) return false;
  auto parsed = parseJson(state->body);
  std::string csrf;
  if (!parsed || !readString(*parsed, "csrf", csrf) || csrf.empty()) return false;
  HttpRequest quit;
  quit.method = "POST";
  quit.url = address->base + "/api/quit";
  quit.headers = headers;
  quit.headers.emplace_back("X-CSRF-Token", csrf);
  auto resp = client.send(quit);
  return resp && resp->status >= 200 && resp->status < 300;
}

Status runUninstallCleanup(const UninstallCleanup& cleanup) {
  // The lock lives in the data folder: without the folder no instance can be running, and
  // the clean-up must not make one for a user who never started the program.
  std::error_code ec;
  InstanceLock lock;
  if (fs::is_directory(cleanup.dataDir, ec)) {
    auto first = InstanceLock::tryAcquire(cleanup.dataDir);
    if (!first) return fail(first.error().wrap("uninstall clean-up"));
    if (!first->held()) {
      // A refused or failed request still leaves the wait below: the instance may be
      // ending on its own, or the user may close it meanwhile.
      (void)askRunningInstanceToQuit(cleanup.dataDir, cleanup.requestTimeout);
      first = InstanceLock::acquire(cleanup.dataDir, cleanup.quitWait);
      if (!first) return fail(first.error().wrap("uninstall clean-up"));
      if (!first->held()) {
        return fail("Quillnet is still running and did not quit; close it and try again");
      }
    }
    lock = std::move(*first);
  }
  // Only now: a running instance would switch the proxy on again or keep its entry.
  if (lock.held()) (void)endLeftoverCore(cleanup.dataDir);  // one a killed run left behind
  if (cleanup.proxy) (void)clearLeftoverProxy(*cleanup.proxy, cleanup.proxyPort);
  if (cleanup.autostart) {
    if (auto st = cleanup.autostart->setAutostart(false); !st) {
      return fail(st.error().wrap("uninstall clean-up"));
    }
  }
  return {};
}

}  // namespace quillnet
