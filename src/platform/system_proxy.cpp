#include "platform/system_proxy.h"

namespace quillnet {

bool clearLeftoverProxy(SystemProxy& proxy, int ourPort) {
  auto server = proxy.activeServer();
  if (!server || *server != "127.0.0.1:" + std::to_string(ourPort)) return false;
  return proxy.disable().has_value();
}

}  // namespace quillnet
