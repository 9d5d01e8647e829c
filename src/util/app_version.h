#pragma once
// The version this program reports (the snapshot, telemetry, download requests) and
// compares the service's offers with.

#include <string_view>

namespace quillnet {

// The version of the CMake project, the one place where it is written. The definition sits
// in a file of its own so that a test build of the program can link another one and play
// a different release.
std::string_view appVersion();

}  // namespace quillnet
