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
  // Automatic choice in the exclude layout, then a chosen server in the include layout.
  quillnet::XrayBuildOptions automatic;
  automatic.ProxyPort = 20808;
  automatic.SplitDomains = {"example.com"};
  automatic.SplitMode = "exclude";
  automatic.RuBypass = true;
  automatic.MetricsPort = 20810;
  automatic.ObservatoryURL = "https://probe.example/generate_204";
  quillnet::XrayBuildOptions chosen;
  chosen.ProxyPort = 20808;
  chosen.SelectedServer = "nl-1";
  chosen.SplitMode = "include";
  for (bool padding : {false, true}) {
    automatic.Padding = chosen.Padding = padding;
    (void)quillnet::BuildXrayConfigWithPadding(outbounds, direct, automatic);
    (void)quillnet::BuildXrayConfigWithPadding(outbounds, direct, chosen);
  }
  if (outbounds != before) __builtin_trap();
  return 0;
}
