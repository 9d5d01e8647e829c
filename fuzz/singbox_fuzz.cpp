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
    o.StrictRoute = variant == 3;
    o.LanBypass = variant != 0;
    o.PreferStealth = variant == 2;
    o.SmartMultiRegion = variant == 1;
    o.BlockGambling = variant == 3;
    o.SafeSearch = variant == 1;
    o.RuBypass = variant != 3;
    o.SplitPresets = {"ai", "ru_banks"};
    o.ExcludedApps = {"app.exe"};
    o.SplitMode = variant == 2 ? "include" : "exclude";
    o.SplitDomains = {"example.com", ".ru"};
    o.SelectedServer = variant == 1 ? "nl-1" : "";
    (void)quillnet::BuildSingboxConfig(*doc, o);
  }
  if (*doc != before) __builtin_trap();
  return 0;
}
