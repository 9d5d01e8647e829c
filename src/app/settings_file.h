#pragma once
// The build's settings with the override file named by QUILLNET_SETTINGS merged in.

#include <string>

#include "app/data_dir.h"
#include "util/settings.h"

namespace quillnet {

// A bad override file leaves the built-in values and describes the problem in `warning`.
Settings loadSettings(const EnvLookup& env, std::string& warning);

}  // namespace quillnet
