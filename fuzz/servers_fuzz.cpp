// Arbitrary JSON through the server catalogue: sing-box configurations and Xray outbounds.
#include "core/server_catalogue.h"
#include "fuzz_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = fuzzJson(data, size);
  if (!doc) return 0;
  (void)quillnet::extractServerNodes(*doc);
  std::vector<quillnet::Json> outbounds;
  if (doc->is_array()) {
    for (const auto& e : *doc) outbounds.push_back(e);
  }
  (void)quillnet::xrayNodes(outbounds);
  (void)quillnet::toInt(*doc);
  return 0;
}
