// Nothing else may be defined in this file: a test build of the program links its own
// appVersion() in place of this object (see app_version.h).

#include "util/app_version.h"

#include "util/settings.h"

namespace quillnet {

std::string_view appVersion() {
  return kAppVersion;
}

}  // namespace quillnet
