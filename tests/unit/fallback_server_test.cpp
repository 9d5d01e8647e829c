// The server auto-heal moves to when the current one carries no traffic.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/fallback_server.h"

using namespace quillnet;

// The network name passed is "desktop", so only a `preferred` entry under that key counts. The
// cases show this order: the preferred tag, trimmed, when it is listed and not current. Then the
// entry whose last field is true, unless it is current. Then the first other listed server with a
// tag. Otherwise an empty string.
TEST(PickFallbackServer, PrefersTheUsersChoiceThenAnAutomaticSelectorThenTheNextServer) {
  // The last entry has an address but an empty tag; the "only an untagged server" case shows it is
  // never picked.
  const std::vector<NodeInfo> list = {
      {"de-1", "vless", "de.example", 443, "", false},
      {"auto", "urltest", "", 0, "", true},
      {"nl-1", "vless", "nl.example", 443, "", false},
      {"", "vless", "x.example", 443, "", false},
  };
  // Each case carries its own server list so that some cases can drop the automatic selector or
  // shrink the list.
  struct Case {
    const char* name;
    std::vector<NodeInfo> servers;
    std::string current;
    std::map<std::string, std::string> preferred;
    std::string want;
  };
  const Case cases[] = {
      {"preferred on this network, trimmed", list, "de-1", {{"desktop", " nl-1 "}}, "nl-1"},
      {"preferred but current", list, "nl-1", {{"desktop", "nl-1"}}, "auto"},
      {"preferred but not in the list", list, "de-1", {{"desktop", "gone"}}, "auto"},
      {"preferred for another network", list, "de-1", {{"home", "nl-1"}}, "auto"},
      {"automatic selector is current", list, "auto", {}, "de-1"},
      {"no automatic selector", {list[0], list[2]}, "de-1", {}, "nl-1"},
      {"nothing current", {list[0], list[2]}, "", {}, "de-1"},
      {"only the current server", {list[0]}, "de-1", {}, ""},
      {"only an untagged server", {list[3]}, "de-1", {}, ""},
      {"empty list, preferred set", {}, "de-1", {{"desktop", "nl-1"}}, ""},
  };
  for (const auto& c : cases) {
    // The case name is streamed on failure, so a broken row is named in the output.
    EXPECT_EQ(PickFallbackServer(c.servers, c.current, c.preferred, "desktop"), c.want) << c.name;
  }
}
