#pragma once
// One instance per user: a second start hands over to the running one.

#include <chrono>
#include <functional>
#include <string>

namespace quillnet {

inline constexpr std::chrono::milliseconds kInstanceProbeTimeout{800};

// True when "ui_url.txt" names a live instance of ours (its "/api/state" answered 200
// within the probe time-out); that instance's window has then been opened.
bool checkExistingInstance(const std::string& dataDir,
                           const std::function<void(const std::string&)>& openWindow,
                           std::chrono::milliseconds timeout = kInstanceProbeTimeout);

}  // namespace quillnet
