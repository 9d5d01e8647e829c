#pragma once

#include <string>

namespace quillnet {

// The computer's name; empty when it cannot be read.
std::string hostName();

}  // namespace quillnet
