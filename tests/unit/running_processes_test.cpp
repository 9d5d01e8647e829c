// The running programs: tasklist's CSV (parsed, and through the "tasklist" stand-in) and
// the /proc walk (over a made-up tree, and the real one on Linux).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "fixtures/standin_path.h"
#include "fixtures/temp_dir.h"
#include "platform/running_processes.h"
#include "util/files.h"

using namespace quillnet;
using namespace quillnet::test;
namespace fs = std::filesystem;

using Names = std::vector<std::string>;

namespace {

// One tasklist CSV line, as "/fo csv /nh" prints it.
std::string csvLine(const std::string& name, int pid) {
  return "\"" + name + "\",\"" + std::to_string(pid) + "\",\"Console\",\"1\",\"12,345 K\"\r\n";
}

}  // namespace

TEST(TasklistOutput, NamesOnceInOrderWithoutHousekeeping) {
  std::string busy;
  for (int i = 0; i < 30; ++i) busy += csvLine("svchost.exe", 1000 + i);
  for (int i = 0; i < 5; ++i) busy += csvLine("chrome.exe", 2000 + i);

  struct Case {
    const char* name;
    std::string text;
    Names expected;
  };
  const Case cases[] = {
      {"one program five times among thirty svchost", busy, {"chrome.exe"}},
      {"order as listed, repeats dropped",
       csvLine("b.exe", 1) + csvLine("a.exe", 2) + csvLine("b.exe", 3),
       {"b.exe", "a.exe"}},
      {"our core is left out, another letter case is not",
       csvLine("sing-box.exe", 1) + csvLine("Sing-Box.exe", 2) + csvLine("xray.exe", 3),
       {"Sing-Box.exe"}},
      {"a line without the quote-comma pair is taken whole",
       "INFO: No tasks are running which match the specified criteria.\r\n",
       {"INFO: No tasks are running which match the specified criteria."}},
      {"a quote-comma pair at the very start does not count", "\",odd\r\n", {"\",odd"}},
      {"blank lines, spaces and line ends",
       "\r\n   \r\n  \"Code.exe\",\"7\"  \r\n\n",
       {"Code.exe"}},
      {"empty name", "\"\",\"1\"\r\n\"\"\"\",\"2\"\r\n", {}},
      {"no output", "", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseTasklistOutput(c.text), c.expected) << c.name;
  }
}

TEST(TasklistOutput, IgnoredNamesAreExact) {
  for (const char* name :
       {"System Idle Process", "System", "svchost.exe", "conhost.exe", "csrss.exe", "sing-box",
        "sing-box.exe", "xray", "xray.exe", "COMM", "COMMAND", "kernel_task", "launchd"}) {
    EXPECT_TRUE(isIgnoredProcessName(name)) << name;
  }
  for (const char* name :
       {"system", "Svchost.exe", "sing-box.EXE", "xray2", "comm", " System", "explorer.exe", ""}) {
    EXPECT_FALSE(isIgnoredProcessName(name)) << name;
  }
}

struct TasklistCommand : ::testing::Test {
  StandinPath standins{"quillnet-tasklist"};
  void SetUp() override { ASSERT_TRUE(standins.ready()); }
};

TEST_F(TasklistCommand, ListsWhatTasklistPrints) {
  standins.install({"tasklist"});
  EXPECT_EQ(listProcessesWithTasklist(), (Names{"explorer.exe", "Telegram.exe"}));
  const auto calls = standins.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (Names{"/fo", "csv", "/nh"}));
}

TEST_F(TasklistCommand, NoListWhenTasklistFails) {
  EXPECT_EQ(listProcessesWithTasklist(), std::nullopt) << "tasklist missing";
  standins.install({"tasklist"});
  standins.answer("tasklist", csvLine("explorer.exe", 1), 1);
  EXPECT_EQ(listProcessesWithTasklist(), std::nullopt) << "non-zero exit, output ignored";
  standins.answer("tasklist", "", 0);
  EXPECT_EQ(listProcessesWithTasklist(), Names{}) << "an empty list is still a list";
}

TEST(ProcFolder, CommOfEveryProcessInIdOrder) {
  const fs::path root = makeTempDir("quillnet-proc");
  ASSERT_FALSE(root.empty());
  struct Entry {
    const char* dir;
    std::optional<std::string> comm;
  };
  const Entry entries[] = {
      {"20", "bash\n"},       {"3", "systemd\n"},      {"100", "bash\n"},
      {"7", "sing-box\n"},    {"9", std::nullopt},     {"self", "self-link\n"},
      {"net", "not-a-pid\n"}, {"12", "Web Content\n"}, {"15", "\n"},
  };
  for (const auto& e : entries) {
    fs::create_directories(root / e.dir);
    if (e.comm) {
      ASSERT_TRUE(writeFileAtomic(root / e.dir / "comm", *e.comm));
    }
  }
  EXPECT_EQ(listProcessesInProc(root), (Names{"systemd", "Web Content", "bash"}));
  std::error_code ec;
  fs::remove_all(root, ec);
  EXPECT_EQ(listProcessesInProc(root), std::nullopt) << "no folder to read";
}

#ifndef _WIN32
TEST(ProcFolder, RealListHoldsThisTest) {
  const auto names = listRunningProcesses();
  ASSERT_TRUE(names.has_value());
  // comm keeps the first 15 bytes of the program's name.
  const std::string self = executablePath().filename().string().substr(0, 15);
  EXPECT_NE(std::find(names->begin(), names->end(), self), names->end()) << self;
}
#endif
