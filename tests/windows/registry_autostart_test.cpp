// Windows build only: the Run value written and read through the system's own reg.exe,
// which parses the command line the way every Windows program does. The stored command
// line carries double quotes of its own, and they must arrive intact. The test works on a
// scratch key of its own, so the user's real Run key is never touched.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>

#include "platform/registry_autostart.h"
#include "util/process.h"

namespace quillnet {
namespace {

using namespace std::chrono_literals;

// A cold reg.exe takes seconds to start under Wine.
constexpr auto kRegTimeout = 60s;
constexpr const char* kScratchParent = "HKCU\\Software\\QuillnetTest";

TEST(RegistryAutostartOnWindows, RoundTripThroughRegExe) {
  const std::string key =
      std::string(kScratchParent) + "\\Run-" + std::to_string(std::random_device{}());
  const std::filesystem::path exe = R"(C:\Program Files\Quill Net\quillnet.exe)";
  RegistryAutostart autostart([exe] { return Result<std::filesystem::path>(exe); }, key,
                              kRegTimeout);

  EXPECT_FALSE(autostart.isAutostartEnabled());
  ASSERT_TRUE(autostart.setAutostart(true));
  EXPECT_TRUE(autostart.isAutostartEnabled());

  auto listed = runCommand({"reg", "query", key, "/v", "Quillnet"}, kRegTimeout);
  ASSERT_TRUE(listed);
  EXPECT_NE(listed->out.find(R"(REG_SZ    "C:\Program Files\Quill Net\quillnet.exe" --autostart)"),
            std::string::npos)
      << listed->out;

  EXPECT_TRUE(autostart.setAutostart(false));
  EXPECT_FALSE(autostart.isAutostartEnabled());
  EXPECT_TRUE(autostart.setAutostart(false)) << "off when already off";

  (void)runCommand({"reg", "delete", kScratchParent, "/f"}, kRegTimeout);
}

}  // namespace
}  // namespace quillnet
