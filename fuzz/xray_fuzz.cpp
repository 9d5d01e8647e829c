// Arbitrary JSON as Xray outbounds and direct domains: the builder must not crash or throw.
#include "core/xray_config.h"
#include "fuzz_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = fuzzJson(data, size);
  if (!doc) return 0;
  std::vector<quillnet::Json> outbounds;
  if (doc->is_array()) {
    for (const auto& e : *doc) outbounds.push_back(e);
  } else {
    outbounds.push_back(*doc);
  }
  const auto before = outbounds;
  std::vector<std::string> direct = {"ru", "yandex.ru"};
  for (bool padding : {false, true}) {
    (void)quillnet::BuildXrayConfigWithPadding(outbounds, direct, 20808, "", {"example.com"}, {},
                                               "exclude", true, 20810, padding,
                                               "https://probe.example/generate_204");
    (void)quillnet::BuildXrayConfigWithPadding(outbounds, direct, 20808, "nl-1", {}, {}, "include",
                                               false, 0, padding, "");
  }
  if (outbounds != before) __builtin_trap();
  return 0;
}
