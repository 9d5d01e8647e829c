/*
 * Checks by table that isTrustedSSID matches a network name against the trusted list after
 * trimming whitespace around it and ignoring letter case, Cyrillic and accented letters included,
 * while partial names and inner-space differences do not match.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/trusted_wifi.h"

using namespace quillnet;

TEST(TrustedWifi, NamesCompareTrimmedAndCaseFree) {
  struct Case {
    const char* name;
    std::string ssid;
    std::vector<std::string> trusted;
    bool expected;
  };
  // The last two rows show that a name left empty by trimming never matches, even an equally empty
  // entry.
  const Case cases[] = {
      {"same name", "HomeNet", {"Office", "HomeNet"}, true},
      {"letter case", "HomeNet", {"HOMENET"}, true},
      {"spaces around either side", "  HomeNet\t", {" homenet  "}, true},
      {"Cyrillic capitals", "ДомашняяСеть", {"домашняясеть"}, true},
      {"accented Latin", "CAFÉ Wi-Fi", {"café wi-fi"}, true},
      {"part of a name is not the name", "Home", {"HomeNet"}, false},
      {"inner spaces count", "Home Net", {"HomeNet"}, false},
      {"nothing trusted", "HomeNet", {}, false},
      {"empty name, empty entry", "", {""}, false},
      {"blank name, blank entry", "   ", {"  "}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isTrustedSSID(c.ssid, c.trusted), c.expected) << c.name;
  }
}
