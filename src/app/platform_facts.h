#pragma once
// Two facts about the computer that the state snapshot shows, whether the program starts at
// sign-in and the name of the Wi-Fi network, each read by running a system command. The
// page asks for a snapshot every second, so a value is reused for a short while instead of
// starting two processes per snapshot; no lock is held while a command runs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace quillnet {

inline constexpr std::chrono::milliseconds kPlatformFactMaxAge{2000};

class PlatformFacts {
 public:
  // Either function may be empty: autostart then reads off, the Wi-Fi name empty.
  PlatformFacts(std::function<bool()> autostartEnabled, std::function<std::string()> wifiName,
                std::chrono::milliseconds maxAge = kPlatformFactMaxAge);

  bool autostart();
  std::string wifiName();
  // The autostart entry was just changed: the next read asks the system again.
  void forgetAutostart();

 private:
  template <class T>
  struct Cached {
    std::optional<T> value;
    std::chrono::steady_clock::time_point at;
  };

  const std::function<bool()> autostartEnabled_;
  const std::function<std::string()> wifiName_;
  const std::chrono::milliseconds maxAge_;
  std::mutex mu_;
  Cached<bool> autostart_;
  Cached<std::string> wifi_;
  uint64_t autostartEpoch_ = 0;  // bumped by forgetAutostart: older reads are not stored
};

}  // namespace quillnet
