#pragma once
// Two facts about the computer that the state snapshot shows, whether the program starts at
// sign-in and the name of the Wi-Fi network, each read by running a system command (which
// may take seconds, "reg" under Wine or a slow nmcli). They are read in the background on a
// ticker, and the snapshot only ever reads the last values: the page and the second start's
// probe of the running instance never wait for a command.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "util/timer.h"

namespace quillnet {

inline constexpr std::chrono::milliseconds kPlatformFactInterval{2000};

class PlatformFacts {
 public:
  // Either function may be empty: autostart then reads off, the Wi-Fi name empty.
  PlatformFacts(std::function<bool()> autostartEnabled, std::function<std::string()> wifiName,
                std::chrono::milliseconds interval = kPlatformFactInterval,
                Clock& clock = steadyClock());
  // Stops the refreshing (as stop()).
  ~PlatformFacts();
  PlatformFacts(const PlatformFacts&) = delete;
  PlatformFacts& operator=(const PlatformFacts&) = delete;

  // Starts reading both facts in the background: the first time at once, then every
  // interval while somebody reads them (a page open, a probe); a program nobody looks at
  // runs no commands. Until the first answer the facts read off and empty.
  void start();
  // Stops the background reads and waits for one in progress.
  void stop();

  // The last values read; never run a command.
  bool autostart();
  std::string wifiName();

  // What a route has just learnt from the system (the autostart entry it changed, the
  // network name it asked for): shown at once, and a background read that began before
  // does not overwrite it.
  void setAutostart(bool on);
  void setWifiName(std::string name);

 private:
  void refresh();

  const std::function<bool()> autostartEnabled_;
  const std::function<std::string()> wifiName_;
  const std::chrono::milliseconds interval_;
  Clock& clock_;
  std::mutex mu_;
  bool autostart_ = false;
  std::string wifi_;
  // Bumped by each set...(): a background read that began before it is not stored.
  uint64_t autostartEpoch_ = 0;
  uint64_t wifiEpoch_ = 0;
  // When the facts were last read (steady clock), and whether a background read has been
  // skipped since: the first read after a quiet spell goes ahead at once.
  Clock::TimePoint lastAsked_{};
  bool readOnce_ = false;
  Ticker ticker_{clock_};
};

}  // namespace quillnet
