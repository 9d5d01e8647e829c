#pragma once
// Starting the program when the user logs in. One implementation per platform;
// makeAutostart() picks the one of this build. The program started that way gets the
// "--autostart" argument, so that it can tell a log-in start from one by the user.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "util/error.h"

namespace quillnet {

// The argument a log-in start passes to the program.
inline constexpr const char* kAutostartArgument = "--autostart";

class Autostart {
 public:
  virtual ~Autostart() = default;
  // Whether the program is set to start at log-in. False also when that cannot be read.
  virtual bool isAutostartEnabled() = 0;
  // Sets or clears the start at log-in.
  virtual Status setAutostart(bool on) = 0;
};

// The full path of the running executable, or why it is unknown.
using ExecutableLocator = std::function<Result<std::filesystem::path>()>;
// An environment variable's value; nullopt when it is not set.
using EnvVarLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The running executable as the system reports it (util/files' executablePath).
Result<std::filesystem::path> locateRunningExecutable();
// The process environment.
std::optional<std::string> processEnv(const std::string& name);

// The implementation of this build: the registry's Run key on Windows; an XDG autostart
// entry on Linux, in the folder `env` names (XDG_CONFIG_HOME, HOME). An empty function
// stands for the default above.
std::unique_ptr<Autostart> makeAutostart(ExecutableLocator locateExecutable = {},
                                         EnvVarLookup env = {});

}  // namespace quillnet
