// The Wi-Fi name: netsh's and nmcli's output parsed, and the commands driven through
// their stand-ins.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/standin_path.h"
#include "platform/wifi_name.h"

using namespace quillnet;
using namespace quillnet::test;

namespace {

// netsh's listing of one interface, with its lines in the given order.
std::string netshListing(const std::vector<std::string>& fields) {
  // Every line has four leading spaces and a CRLF end. The caller's fields sit after the Name and
  // State lines and before the closing hosted-network line, so the SSID line is one key : value
  // line among others.
  std::string text = "\r\nThere is 1 interface on the system:\r\n\r\n";
  text += "    Name                   : Wi-Fi\r\n";
  text += "    State                  : connected\r\n";
  for (const auto& f : fields) text += "    " + f + "\r\n";
  text += "\r\n    Hosted network status  : Not available\r\n\r\n";
  return text;
}

}  // namespace

TEST(NetshOutput, SsidLine) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // parseNetshSSID takes the text after the first ':' of the first line whose key is exactly
  // "SSID", trimmed at both ends. BSSID lines and an SSID line without a colon are passed over.
  // When nothing matches, the name is empty.
  const Case cases[] = {
      {"SSID before BSSID",
       netshListing(
           {"SSID                   : HomeNet", "BSSID                  : 3c:84:6a:aa:bb:cc"}),
       "HomeNet"},
      {"BSSID first never counts",
       netshListing(
           {"BSSID                  : 3c:84:6a:aa:bb:cc", "SSID                   : HomeNet"}),
       "HomeNet"},
      {"a name with colons stays whole",
       netshListing({"SSID                   : Cafe: Guest 2:4GHz"}), "Cafe: Guest 2:4GHz"},
      {"a name with spaces inside", netshListing({"SSID                   :  My  Net "}),
       "My  Net"},
      {"the first of two interfaces",
       netshListing({"SSID                   : First"}) + netshListing({"SSID : Second"}), "First"},
      {"SSID without a colon is skipped", netshListing({"SSID", "SSID : Later"}), "Later"},
      {"the word is matched in capitals only", netshListing({"ssid : lower"}), ""},
      {"disconnected: no SSID line", netshListing({"Radio type             : 802.11ax"}), ""},
      {"no wireless interface", "There is no wireless interface on the system.\r\n", ""},
      {"no output", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseNetshSSID(c.text), c.expected) << c.name;
  }
}

TEST(NmcliOutput, FirstActiveNetwork) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // Each line is "active:ssid". The first line whose active field is "yes" gives the name, with
  // "\:" read as ':' and "\\" as '\', and a CR before the line end dropped. An active line with an
  // empty name ends the search with an empty result rather than moving on to the next line.
  const Case cases[] = {
      {"the active one among others", "no:Neighbours\nyes:HomeNet\nno:Cafe\n", "HomeNet"},
      {"escaped colon", "yes:Cafe\\: Guest\n", "Cafe: Guest"},
      {"escaped backslash", "yes:back\\\\slash\n", "back\\slash"},
      {"escaped backslash before a colon", "yes:a\\\\\\:b\n", "a\\:b"},
      {"the first active of two", "yes:First\nyes:Second\n", "First"},
      {"Windows line ends", "no:x\r\nyes:HomeNet\r\n", "HomeNet"},
      {"an active hidden network has no name", "yes:\nyes:Later\n", ""},
      {"nothing active", "no:Neighbours\nno:Cafe\n", ""},
      {"an inactive name that reads 'yes'", "no:yes\n", ""},
      {"no output", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseNmcliActiveSSID(c.text), c.expected) << c.name;
  }
}

// Each test gets its own StandinPath, and SetUp stops the test if it is not ready. programs()
// lists the names of the called programs in the order calls() returns them.
struct WifiCommands : ::testing::Test {
  StandinPath standins{"quillnet-wifi"};
  void SetUp() override { ASSERT_TRUE(standins.ready()); }
  std::vector<std::string> programs() const {
    std::vector<std::string> out;
    for (const auto& c : standins.calls()) out.push_back(c.program);
    return out;
  }
};

TEST_F(WifiCommands, Netsh) {
  // Before anything is installed, netsh cannot be run and the name is empty.
  EXPECT_EQ(wifiSSIDFromNetsh(), "") << "netsh missing";
  standins.install({"netsh"});
  // With netsh installed and no answer set, the name read must be HomeNet, from exactly one call
  // with "wlan show interfaces".
  EXPECT_EQ(wifiSSIDFromNetsh(), "HomeNet");
  const auto calls = standins.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"wlan", "show", "interfaces"}));

  // Once netsh exits with status 1, its output is ignored and the name is empty.
  standins.exitWith("netsh", 1);
  EXPECT_EQ(wifiSSIDFromNetsh(), "") << "a failing netsh is not believed";
}

TEST(WifiLinuxTools, NetworkManagerThenWirelessTools) {
  struct Case {
    const char* name;
    bool nmcli;
    int nmcliExit;
    bool iwgetid;
    int iwgetidExit;
    std::string expected;
    std::vector<std::string> ran;
  };
  const std::vector<std::string> both = {"nmcli", "iwgetid"};
  const Case cases[] = {
      {"nmcli answers", true, 0, true, 0, "HomeNet", {"nmcli"}},
      {"nmcli fails: iwgetid", true, 8, true, 0, "Office", both},
      {"no nmcli: iwgetid", false, 0, true, 0, "Office", {"iwgetid"}},
      {"no nmcli, iwgetid not on Wi-Fi", false, 0, true, 255, "", {"iwgetid"}},
      {"neither tool", false, 0, false, 0, "", {}},
  };
  for (const auto& c : cases) {
    // A fresh StandinPath for each case, so installs and recorded calls do not carry over. nmcli
    // is tried first, and iwgetid runs only when nmcli is missing or exits non-zero.
    StandinPath path("quillnet-wifi-linux");
    ASSERT_TRUE(path.ready());
    if (c.nmcli) path.install({"nmcli"});
    if (c.iwgetid) path.install({"iwgetid"});
    path.exitWith("nmcli", c.nmcliExit);
    // iwgetid prints "  Office \n" on success and nothing otherwise; the expected "Office" shows
    // the output is trimmed. The exit codes are set even for programs that are not installed, and
    // the "neither tool" case shows such programs record no call.
    path.answer("iwgetid", c.iwgetidExit == 0 ? "  Office \n" : "", c.iwgetidExit);
    EXPECT_EQ(wifiSSIDFromLinuxTools(), c.expected) << c.name;
    std::vector<std::string> ran;
    // Only program names are compared, so the list also shows that nmcli ran before iwgetid.
    for (const auto& call : path.calls()) ran.push_back(call.program);
    EXPECT_EQ(ran, c.ran) << c.name;
  }
}

// An nmcli answer with no active network is final: the name is empty, and iwgetid is not run even
// though it is installed.
TEST_F(WifiCommands, NmcliArgumentsAndNoFallbackWhenItAnswers) {
  standins.install({"nmcli", "iwgetid"});
  standins.answer("nmcli", "no:Neighbours\n");
  EXPECT_EQ(wifiSSIDFromLinuxTools(), "") << "nmcli says not on Wi-Fi: believed";
  EXPECT_EQ(programs(), std::vector<std::string>{"nmcli"});
  EXPECT_EQ(standins.calls()[0].args,
            (std::vector<std::string>{"-t", "-f", "active,ssid", "dev", "wifi"}));
}

// With only iwgetid installed and no answer set, the name must be HomeNet, from a single call with
// "-r".
TEST_F(WifiCommands, IwgetidArguments) {
  standins.install({"iwgetid"});
  EXPECT_EQ(wifiSSIDFromLinuxTools(), "HomeNet");
  const auto calls = standins.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, std::vector<std::string>{"-r"});
}
