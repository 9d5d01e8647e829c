#include "platform/system_proxy.h"

namespace quillnet {

bool clearLeftoverProxy(SystemProxy& proxy, const std::string& ourServer) {
  auto server = proxy.activeServer();
  if (!server || *server != ourServer) return false;
  return proxy.disable().has_value();
}

}  // namespace quillnet
