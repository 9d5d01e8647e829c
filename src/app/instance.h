#pragma once
// One instance per user and data folder. The instance lock (util/instance_lock.h) decides
// who runs; a start that does not get it hands over to the holder: it finds the holder's
// page address in "ui_url.txt", opens the window there and ends, having changed nothing.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/http_client.h"
#include "util/page_address.h"

namespace quillnet {

inline constexpr std::chrono::milliseconds kInstanceProbeTimeout{800};

// How this program talks to the page of its running instance: on loopback, never through a
// proxy the environment names, never redirected elsewhere; each request within `timeout`.
HttpClientOptions instanceClientOptions(std::chrono::milliseconds timeout);
// What every request to the page at `address` carries: its access key.
HttpHeaders instanceHeaders(const PageAddress& address);

// How long a start that lost the lock waits for the holder to serve its page: the holder
// may itself be starting (two starts at once) and not have written its address yet.
inline constexpr std::chrono::milliseconds kHandOverWait{10000};
// True when the instance at `address` answers "/api/state" (sent with its key) with 200
// within `timeout`.
bool instanceAnswers(const PageAddress& address,
                     std::chrono::milliseconds timeout = kInstanceProbeTimeout);

struct HandOverOptions {
  std::chrono::milliseconds wait = kHandOverWait;
  std::chrono::milliseconds probeTimeout = kInstanceProbeTimeout;
  std::chrono::milliseconds retry{100};
};

// For a start without the instance lock: reads "ui_url.txt" until it names an instance
// that answers (instanceAnswers), then opens the window on its full address and returns
// true; false when none answered within `options.wait`. Reads the marker only: nothing in
// the data folder or the system is written.
bool handOverToRunningInstance(const std::string& dataDir,
                               const std::function<void(const std::string&)>& openWindow,
                               const HandOverOptions& options = {});

// The line the serving instance prints once on standard output, so that whoever started
// it from a terminal (or a machine without a desktop, where no window opens) knows where
// the page is and how to stop it. `pageUrl` is the full address with its access key.
std::string servingNotice(std::string_view pageUrl);
// The line a start that handed over prints instead: where the running instance is.
std::string handedOverNotice(std::string_view pageUrl);

}  // namespace quillnet
