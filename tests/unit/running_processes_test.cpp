// The running programs: tasklist's CSV (parsed, and through the "tasklist" stand-in) and
// the /proc walk (over a made-up tree, and the real one on Linux).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "fixtures/standin_path.h"
#include "fixtures/temp_dir.h"
#include "platform/running_processes.h"
#include "util/files.h"
#include "util/process.h"

using namespace quillnet;
using namespace quillnet::test;
namespace fs = std::filesystem;

using Names = std::vector<std::string>;

namespace {

// One tasklist CSV line, as "/fo csv /nh" prints it.
std::string csvLine(const std::string& name, int pid) {
  // The fields are name, pid, session name, session number and memory use; the memory field
  // carries a comma inside its quotes, and each line ends in CRLF.
  return "\"" + name + "\",\"" + std::to_string(pid) + "\",\"Console\",\"1\",\"12,345 K\"\r\n";
}

}  // namespace

// parseTasklistOutput returns each name once, in the order it first appears, and leaves out names
// that isIgnoredProcessName matches exactly.
TEST(TasklistOutput, NamesOnceInOrderWithoutHousekeeping) {
  std::string busy;
  // Thirty ignored lines ahead of the one program that counts: none of the svchost.exe entries may
  // reach the result.
  for (int i = 0; i < 30; ++i) busy += csvLine("svchost.exe", 1000 + i);
  for (int i = 0; i < 5; ++i) busy += csvLine("chrome.exe", 2000 + i);

  struct Case {
    const char* name;
    std::string text;
    Names expected;
  };
  // The cases also show that the quote-comma pair only splits a line when it comes after the first
  // character, that lines are trimmed, and that blank lines give nothing.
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
  // Each case's name is printed with any mismatch, so a failure says which input broke.
  for (const auto& c : cases) {
    EXPECT_EQ(parseTasklistOutput(c.text), c.expected) << c.name;
  }
}

// Matching is exact: letter case counts, leading spaces are not trimmed, and the empty name is not
// ignored.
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
  // Each listing runs tasklist exactly once, with exactly these three arguments.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (Names{"/fo", "csv", "/nh"}));
}

TEST_F(TasklistCommand, NoListWhenTasklistFails) {
  // Before install no tasklist can be found, so there is no list at all.
  EXPECT_EQ(listProcessesWithTasklist(), std::nullopt) << "tasklist missing";
  standins.install({"tasklist"});
  standins.answer("tasklist", csvLine("explorer.exe", 1), 1);
  EXPECT_EQ(listProcessesWithTasklist(), std::nullopt) << "non-zero exit, output ignored";
  standins.answer("tasklist", "", 0);
  // An empty list, not nullopt: a clean run with no output means there are no programs, while a
  // failure means the list is unknown.
  EXPECT_EQ(listProcessesWithTasklist(), Names{}) << "an empty list is still a list";
}

// statusRealUid takes the first number after "Uid:", the real user id; a missing line, a negative
// value or no value at all gives nullopt.
TEST(ProcFolder, RealUidOfAStatusFile) {
  const std::pair<const char*, std::optional<uint64_t>> cases[] = {
      {"Name:\tbash\nUid:\t1000\t1000\t1000\t1000\nGid:\t1000\n", 1000},
      {"Uid:\t0\t0\t0\t0\n", 0},
      {"Uid:\t1000\t0\t0\t0\n", 1000},  // a set-user-id program: the real id counts
      {"Name:\tbash\nGid:\t1000\n", std::nullopt},
      {"Uid:\t-1\t0\n", std::nullopt},
      {"Uid:\n", std::nullopt},
  };
  for (const auto& [status, uid] : cases) EXPECT_EQ(statusRealUid(status), uid) << status;
}

#ifndef _WIN32
// A made-up /proc: "exe" links (kernel threads have none) and "status" files with the
// owner, as the kernel shows them.
TEST(ProcFolder, OwnProgramsByTheirExecutablesFullName) {
  const fs::path root = makeTempDir("quillnet-proc");
  ASSERT_FALSE(root.empty());
  constexpr uint64_t kUser = 1000;
  struct Entry {
    const char* dir;
    std::optional<uint64_t> uid;     // nullopt: no status file
    std::optional<std::string> exe;  // nullopt: no exe link
  };
  // Expected result: entries without an exe link, the own core, entries without a status file,
  // other users' programs and the non-numeric folders drop out, and " (deleted)" is cut off the
  // name.
  const Entry entries[] = {
      {"2", 0, std::nullopt},       // kthreadd
      {"40", kUser, std::nullopt},  // a kernel thread-like entry
      {"20", kUser, "/usr/bin/bash"},
      {"3", kUser, "/usr/lib/firefox-esr/firefox-esr-with-a-long-name"},
      {"100", kUser, "/usr/bin/bash"},
      {"7", kUser, "/opt/cores/sing-box"},                  // our own core: never offered
      {"9", std::nullopt, "/usr/bin/vanished"},             // ended while the folder was read
      {"11", 1001, "/usr/bin/someone-elses"},               // another user's
      {"12", kUser, "/opt/Web App/Web Content (deleted)"},  // replaced since it started
      {"self", kUser, "/usr/bin/self-link"},
      {"net", kUser, "/usr/bin/not-a-pid"},
  };
  // Every status file repeats the one id in all four Uid columns; the exe links point at paths
  // that do not exist, so the names come from the link text alone.
  for (const auto& e : entries) {
    fs::create_directories(root / e.dir);
    if (e.uid) {
      const std::string id = std::to_string(*e.uid);
      ASSERT_TRUE(writeFileAtomic(
          root / e.dir / "status",
          "Name:\tx\nUid:\t" + id + "\t" + id + "\t" + id + "\t" + id + "\nGid:\t0\t0\t0\t0\n"));
    }
    if (e.exe) fs::create_symlink(*e.exe, root / e.dir / "exe");
  }
  // The expected order matches the pids taken as numbers, 3, 12, 20, and pid 100 repeats bash, so
  // bash appears only once.
  EXPECT_EQ(listProcessesInProc(root, kUser),
            (Names{"firefox-esr-with-a-long-name", "Web Content", "bash"}));
  EXPECT_EQ(listProcessesInProc(root, 1001), (Names{"someone-elses"}));
  std::error_code ec;
  fs::remove_all(root, ec);
  // Once the folder is gone the answer is nullopt, not an empty list.
  EXPECT_EQ(listProcessesInProc(root, kUser), std::nullopt) << "no folder to read";
}

TEST(ProcFolder, RealListHoldsAProgramWithALongNameAndNoKernelThreads) {
  const fs::path dir = makeTempDir("quillnet-proc-real");
  ASSERT_FALSE(dir.empty());
  // Longer than the 15 bytes "comm" keeps.
  const fs::path program = dir / "quillnet-test-program-with-a-long-name";
  const auto sleep = findExecutable("sleep");
  ASSERT_TRUE(sleep.has_value());
  fs::copy_file(*sleep, program);
  ProcessOptions o;
  o.argv = {program.string(), "600"};
  auto p = Process::start(o);
  ASSERT_TRUE(p.has_value()) << p.error().message();

  // Listed while the program still runs; the kill and cleanup come before the checks so that a
  // failing assertion leaves no process or folder behind.
  const auto names = listRunningProcesses();
  (*p)->kill();
  (*p)->wait();
  std::error_code ec;
  fs::remove_all(dir, ec);
  ASSERT_TRUE(names.has_value());
  EXPECT_NE(std::find(names->begin(), names->end(), program.filename().string()), names->end());
  EXPECT_NE(std::find(names->begin(), names->end(), executablePath().filename().string()),
            names->end())
      << "this test itself";
  // Kernel threads have no exe link, so none of their names may show up in the real list.
  for (const char* thread : {"kthreadd", "kworker/0:0", "ksoftirqd/0", "rcu_sched"}) {
    EXPECT_EQ(std::find(names->begin(), names->end(), thread), names->end()) << thread;
  }
}
#endif
