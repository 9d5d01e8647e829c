#pragma once
// The settings the program remembers between runs ("state.json").

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillnet {

// Several switches are stored negated so that their empty value means "on".
struct savedState {
  std::string Token;
  bool FamilySafe = false;
  bool AdBlock = false;
  bool NoRuBypass = false;
  std::string SelectedServer;
  std::string Core;
  std::string SplitMode;
  std::vector<std::string> ExcludedApps;
  std::vector<std::string> SplitDomains;
  // Engaged-but-empty means "set to an empty list during this run"; the snapshot shows it
  // as [] instead of null. Never engaged-empty after loading.
  std::optional<std::vector<std::string>> SplitPresets;
  bool TunMode = false;
  bool KillSwitch = false;
  bool FakeDNS = false;
  bool NoLanBypass = false;
  bool NoAutoHeal = false;
  bool StealthMode = false;
  bool TrafficPadding = false;
  bool NoSmartMultiRegion = false;
  bool BlockGambling = false;
  bool SafeSearch = false;
  std::string UpdateChannel;
  std::map<std::string, std::string> PreferredByNet;
  std::vector<std::string> TrustedWiFi;
  bool AutoConnectUntrusted = false;
  std::string Lang;
  bool NoAutoUpdate = false;

  bool operator==(const savedState&) const = default;
};

// The file text: keys in declared order, two-space indentation, no final line end.
std::string encodeSavedState(const savedState& s);
// Takes every key it can: text that is not a JSON object yields the empty record, and a key
// with a value of the wrong type leaves only that field empty.
savedState decodeSavedState(std::string_view text);
// The same, but nullopt when the text is not a JSON object at all (a file cut short or
// overwritten by something else), so that the caller can keep it aside.
std::optional<savedState> tryDecodeSavedState(std::string_view text);

}  // namespace quillnet
