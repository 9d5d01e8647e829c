#pragma once
// Start at log-in on Windows: a value in the current user's Run key, written with "reg".
// It only runs commands, so it builds and is tested on every platform.

#include <chrono>
#include <string>
#include <utility>

#include "platform/autostart.h"

namespace quillnet {

inline constexpr const char* kRunKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char* kAutostartValueName = "Quillnet";

class RegistryAutostart : public Autostart {
 public:
  // `key` is the Run key; tests on Windows point it at a scratch key of their own.
  explicit RegistryAutostart(ExecutableLocator locateExecutable, std::string key = kRunKey,
                             std::chrono::milliseconds commandTimeout = std::chrono::seconds(10))
      : locate_(std::move(locateExecutable)), key_(std::move(key)), timeout_(commandTimeout) {}

  bool isAutostartEnabled() override;
  Status setAutostart(bool on) override;

 private:
  ExecutableLocator locate_;
  std::string key_;
  std::chrono::milliseconds timeout_;
};

// The command line stored in the Run value: the executable's path in double quotes (it
// usually lies under "Program Files"), then the autostart argument.
std::string runValueData(const std::filesystem::path& executable);

}  // namespace quillnet
