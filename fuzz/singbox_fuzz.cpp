// Arbitrary JSON as the service's sing-box configuration, under several option sets: the
// builder must not crash, throw or change its input.
#include "core/singbox_config.h"
#include "fuzz_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = fuzzJson(data, size);
  if (!doc) return 0;
  const quillnet::Json before = *doc;
  for (int variant = 0; variant < 4; ++variant) {
    quillnet::SingboxBuildOptions o;
    o.TunMode = variant & 1;
    o.FakeDNS = variant & 2;
    o.KillSwitch = variant == 3;
    o.SplitMode = variant == 2 ? "include" : "exclude";
    o.SplitDomains = {"example.com", ".ru"};
    o.SelectedServer = variant == 1 ? "nl-1" : "";
    (void)quillnet::BuildSingboxConfig(*doc, o);
  }
  if (*doc != before) __builtin_trap();
  return 0;
}
