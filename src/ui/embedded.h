#pragma once
// The control page and the logo, compiled into the program.

#include <string_view>

namespace quillnet::ui {

std::string_view pageHtml();
std::string_view logoPng();

}  // namespace quillnet::ui
