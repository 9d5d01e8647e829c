// Nothing else may be defined in this file: a test build of the program links its own
// appVersion() in place of this object (see app_version.h).

#include "util/app_version.h"

namespace quillnet {

// QUILLNET_APP_VERSION is the CMake project's version, defined for this file alone.
std::string_view appVersion() {
  return QUILLNET_APP_VERSION;
}

}  // namespace quillnet
