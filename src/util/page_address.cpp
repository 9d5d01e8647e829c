#include "util/page_address.h"

namespace quillnet {

PageAddress splitPageAddress(std::string_view address) {
  const size_t mark = address.find(kPageKeyMark);
  if (mark == std::string_view::npos) return {std::string(address), {}};
  return {std::string(address.substr(0, mark)),
          std::string(address.substr(mark + kPageKeyMark.size()))};
}

}  // namespace quillnet
