#pragma once
// Routing presets: named groups of domains that split tunnelling sends around the tunnel
// (or alone through it). The built-in table is fixed; the service may publish its own list,
// which the page shows, but expansion into domains always uses the built-in table.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace quillnet {

struct RoutingPreset {
  std::string ID;                             // "id": lower case with underscores
  std::map<std::string, std::string> Titles;  // "titles": language code -> title
  std::vector<std::string> Domains;           // "domains": domain suffixes

  bool operator==(const RoutingPreset&) const = default;
};

// A deep copy of the built-in table, in table order; callers may change what they get.
std::vector<RoutingPreset> Presets();

// The domains of the selected built-in presets (selection order), then the user's own
// domains, each lower-cased and trimmed, with one leading dot removed (except on "." and on
// the country suffixes ".ru", ".рф", ".su", ".xn--..."), empty entries and repeats dropped.
// IDs are matched lower-cased and trimmed; an ID the built-in table lacks adds nothing.
std::vector<std::string> ExpandPresetDomains(const std::vector<std::string>& presetIds,
                                             const std::vector<std::string>& userDomains);

// {"id", "titles", "domains"} in that order; an empty title map or domain list is null.
OrderedJson toJson(const RoutingPreset& preset);
OrderedJson toJson(const std::vector<RoutingPreset>& presets);

// Decodes a list of preset objects as the service sends them. Entries that are not objects
// or lack a non-empty text "id" are skipped; within an entry, titles and domains whose values
// are not texts are dropped. A value that is not a list gives an empty result.
std::vector<RoutingPreset> decodePresetList(const Json& list);

// Decodes a presets document ({"presets": [...]}, other keys ignored), the form of the
// service's reply and of the cached file. Text that does not decode gives an empty result,
// which callers treat as "no list".
std::vector<RoutingPreset> decodePresetsDocument(std::string_view text);

}  // namespace quillnet
