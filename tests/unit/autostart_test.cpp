// Start at log-in: the XDG autostart entry (file handling, run everywhere) and the
// registry's Run value (driven against the "reg" stand-in).

#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "fixtures/standin_path.h"
#include "fixtures/temp_dir.h"
#include "platform/autostart.h"
#include "platform/registry_autostart.h"
#include "platform/xdg_autostart.h"
#include "util/files.h"

using namespace quillnet;
using namespace quillnet::test;
namespace fs = std::filesystem;

namespace {

// A locator that always yields the given path, which it keeps by value.
ExecutableLocator locatedAt(fs::path exe) {
  return [exe] { return Result<fs::path>(exe); };
}

// A locator failing with kNotFound; users of it report the message prefixed with "autostart: ".
Result<fs::path> notLocated() {
  return tl::unexpected(Error("no executable here", ErrorKind::kNotFound));
}

// The map is copied into the lookup; a name that is absent gives nullopt, which differs from one
// set to "".
EnvVarLookup envOf(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The error_code overload leaves the list empty when the folder cannot be read, rather than
// throwing.
std::vector<std::string> filesIn(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    names.push_back(e.path().filename().string());
  return names;
}

}  // namespace

// --- XDG entry: pure parts -------------------------------------------------------------

TEST(XdgAutostart, EntryFileFollowsTheBaseDirectoryRules) {
  // temp_directory_path is absolute, so this value passes the absolute-path check that
  // "relative/cfg" fails.
  const fs::path config = fs::temp_directory_path() / "cfg";  // absolute on every system
  const fs::path home = fs::temp_directory_path() / "home";
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    fs::path expected;
  };
  // Precedence: an absolute, non-empty XDG_CONFIG_HOME, then HOME/.config, then an empty path when
  // neither is known.
  const Case cases[] = {
      {"XDG_CONFIG_HOME wins",
       {{"XDG_CONFIG_HOME", config.string()}, {"HOME", home.string()}},
       config / "autostart" / "quillnet.desktop"},
      {"a relative XDG_CONFIG_HOME is ignored",
       {{"XDG_CONFIG_HOME", "relative/cfg"}, {"HOME", home.string()}},
       home / ".config" / "autostart" / "quillnet.desktop"},
      {"an empty XDG_CONFIG_HOME is ignored",
       {{"XDG_CONFIG_HOME", ""}, {"HOME", home.string()}},
       home / ".config" / "autostart" / "quillnet.desktop"},
      {"HOME alone",
       {{"HOME", home.string()}},
       home / ".config" / "autostart" / "quillnet.desktop"},
      {"nothing known", {}, fs::path()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(xdgAutostartFile(envOf(c.env)), c.expected) << c.name;
  }
}

TEST(XdgAutostart, ExecArgumentQuoting) {
  struct Case {
    std::string arg;
    std::string written;  // as it stands in the file
  };
  // Two levels of escaping apply. For back\slash, Exec quoting gives back\\slash, and the file's
  // string escapes then double each backslash, giving back\\\\slash. '%' is doubled as the
  // field-code escape, and a newline is written as \n.
  const Case cases[] = {
      {"/usr/bin/quillnet", R"("/usr/bin/quillnet")"},
      {"/opt/Quill Net/quillnet", R"("/opt/Quill Net/quillnet")"},
      // '"', '`', '$' and '\' get a backslash inside the quotes, and every backslash of
      // that is doubled again by the file's string escapes.
      {R"(/opt/say "hi"/q)", R"("/opt/say \\"hi\\"/q")"},
      {"/opt/$HOME/`id`", R"("/opt/\\$HOME/\\`id\\`")"},
      {R"(/opt/back\slash)", R"("/opt/back\\\\slash")"},
      {"/opt/100%/q", R"("/opt/100%%/q")"},
      {"/opt/two\nlines", R"("/opt/two\nlines")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(desktopExecArgument(c.arg), c.written) << c.arg;
  }
}

TEST(XdgAutostart, ActiveEntryRecognised) {
  struct Case {
    const char* name;
    std::string text;
    bool active;
  };
  // Only keys in the [Desktop Entry] group count: Hidden=true or X-GNOME-Autostart-enabled=false
  // turns the entry off. Comments and keys in other groups are ignored, and CRLF line ends and
  // spaces around '=' are accepted.
  const Case cases[] = {
      {"the entry we write", buildAutostartEntry("/usr/bin/quillnet"), true},
      {"empty file", "", false},
      {"not a desktop entry", "Exec=/usr/bin/quillnet\n", false},
      {"hidden by the user", "[Desktop Entry]\nExec=q\nHidden=true\n", false},
      {"hidden, spaces around '='", "[Desktop Entry]\r\nHidden = true\r\n", false},
      {"switched off in GNOME's settings", "[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n",
       false},
      {"Hidden=false", "[Desktop Entry]\nHidden=false\n", true},
      {"Hidden in another group does not count",
       "[Desktop Action x]\nHidden=true\n[Desktop Entry]\nExec=q\n", true},
      {"commented out", "[Desktop Entry]\n# Hidden=true\n", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isActiveAutostartEntry(c.text), c.active) << c.name;
  }
}

TEST(XdgAutostart, EntryStartsTheExecutableWithTheAutostartArgument) {
  const std::string entry = buildAutostartEntry("/opt/Quill Net/quillnet");
  // rfind with position 0 only matches at the start, so the text must begin with the group header.
  EXPECT_EQ(entry.rfind("[Desktop Entry]\n", 0), 0u);
  EXPECT_NE(entry.find("\nType=Application\n"), std::string::npos);
  EXPECT_NE(entry.find("\nExec=\"/opt/Quill Net/quillnet\" --autostart\n"), std::string::npos);
}

// --- XDG entry: in a folder -------------------------------------------------------------

struct XdgAutostartFiles : ::testing::Test {
  // Each test gets a fresh root; the entry's folders do not exist yet, so turning on must create
  // them.
  fs::path root = makeTempDir("quillnet-autostart");
  fs::path entry = root / "config" / "autostart" / "quillnet.desktop";
  const fs::path exe = "/opt/Quill Net/quillnet";

  // An empty root means the temporary folder could not be made, and the test stops there.
  void SetUp() override { ASSERT_FALSE(root.empty()); }
  // Cleanup uses the error_code overload, so a failed removal never throws from TearDown.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

TEST_F(XdgAutostartFiles, OnOffAndRepeats) {
  XdgAutostart autostart(entry, locatedAt(exe));
  EXPECT_FALSE(autostart.isAutostartEnabled());
  // Turning off with no entry present succeeds.
  EXPECT_TRUE(autostart.setAutostart(false)) << "off when already off";

  ASSERT_TRUE(autostart.setAutostart(true));
  EXPECT_TRUE(autostart.isAutostartEnabled());
  const auto first = readFile(entry);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, buildAutostartEntry(exe));

  // Turning on again rewrites the same content and must leave exactly one file in the folder.
  ASSERT_TRUE(autostart.setAutostart(true));
  EXPECT_EQ(filesIn(entry.parent_path()), std::vector<std::string>{"quillnet.desktop"})
      << "turning on twice leaves one entry and no temporary file";
  EXPECT_EQ(readFile(entry).value_or(""), *first);

  ASSERT_TRUE(autostart.setAutostart(false));
  EXPECT_FALSE(autostart.isAutostartEnabled());
  // Turning off removes the file rather than writing a hidden entry.
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_TRUE(autostart.setAutostart(false));
}

TEST_F(XdgAutostartFiles, EntryTheUserSwitchedOffIsOffUntilTurnedOnAgain) {
  // A file exists but is hidden, so it reads as off; turning on replaces it with an active entry.
  ASSERT_TRUE(writeFileAtomic(entry, "[Desktop Entry]\nExec=q\nHidden=true\n"));
  XdgAutostart autostart(entry, locatedAt(exe));
  EXPECT_FALSE(autostart.isAutostartEnabled());
  ASSERT_TRUE(autostart.setAutostart(true));
  EXPECT_TRUE(autostart.isAutostartEnabled());
}

TEST_F(XdgAutostartFiles, Failures) {
  // When the executable cannot be located, the error is passed on with the "autostart: " prefix
  // and nothing is written.
  XdgAutostart lost(entry, notLocated);
  auto st = lost.setAutostart(true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "autostart: no executable here");
  EXPECT_FALSE(fs::exists(entry));

  // An empty entry path, as when no home folder is known, can be neither turned on nor read as on.
  XdgAutostart homeless({}, locatedAt(exe));
  EXPECT_FALSE(homeless.setAutostart(true));
  EXPECT_FALSE(homeless.isAutostartEnabled());

  // A folder where the entry belongs is not an entry, and cannot be replaced by one.
  fs::create_directories(entry);
  XdgAutostart blocked(entry, locatedAt(exe));
  EXPECT_FALSE(blocked.isAutostartEnabled());
  EXPECT_FALSE(blocked.setAutostart(true));
}

// Turning off succeeds in every layout where no regular file is left at the entry path.
TEST_F(XdgAutostartFiles, OffSucceedsWheneverNoEntryIsLeft) {
  const fs::path folder = entry.parent_path();
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"entry present", [&] { ASSERT_TRUE(writeFileAtomic(entry, buildAutostartEntry(exe))); }},
      {"entry absent", [&] { fs::create_directories(folder); }},
      {"folder absent", [] {}},
      {"folder is a file",
       [&] {
         // A regular file is put where the autostart folder should be, so the entry path cannot be
         // reached.
         fs::create_directories(folder.parent_path());
         ASSERT_TRUE(writeFileAtomic(folder, "not a folder"));
       }},
      {"a folder where the entry belongs", [&] { fs::create_directories(entry); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty root.
    fs::remove_all(root / "config");
    c.arrange();
    XdgAutostart autostart(entry, locatedAt(exe));
    const Status st = autostart.setAutostart(false);
    EXPECT_TRUE(st.has_value()) << st.error().message();
    EXPECT_FALSE(autostart.isAutostartEnabled());
    EXPECT_FALSE(fs::is_regular_file(entry));
  }
  // Without a home folder there is no entry to remove either.
  EXPECT_TRUE(XdgAutostart({}, locatedAt(exe)).setAutostart(false));
}

#ifndef _WIN32
// With the folder read-only, the entry cannot be removed, so turning off fails and the entry still
// reads as active.
TEST_F(XdgAutostartFiles, OffFailsWhenTheEntryStays) {
  ASSERT_TRUE(writeFileAtomic(entry, buildAutostartEntry(exe)));
  const fs::path folder = entry.parent_path();
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  // Root ignores permission bits, which access() reveals; the folder is made writable again before
  // skipping.
  if (::access(folder.c_str(), W_OK) == 0) {
    fs::permissions(folder, fs::perms::owner_all);
    GTEST_SKIP() << "folder permissions do not bind this user (root)";
  }
  XdgAutostart autostart(entry, locatedAt(exe));
  const Status st = autostart.setAutostart(false);
  // Permissions are restored before any assertion can stop the test, so TearDown can remove the
  // tree.
  fs::permissions(folder, fs::perms::owner_all);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message().rfind("autostart: remove ", 0), 0u) << st.error().message();
  EXPECT_TRUE(autostart.isAutostartEnabled());
}

TEST_F(XdgAutostartFiles, BuildChoiceWritesUnderXdgConfigHome) {
  // Given XDG_CONFIG_HOME, the chosen implementation writes under it, so it lands on the fixture's
  // entry path.
  auto autostart =
      makeAutostart(locatedAt(exe), envOf({{"XDG_CONFIG_HOME", (root / "config").string()}}));
  ASSERT_TRUE(autostart->setAutostart(true));
  EXPECT_TRUE(fs::is_regular_file(entry));
  EXPECT_TRUE(autostart->isAutostartEnabled());
}
#endif

// --- registry Run value ------------------------------------------------------------------

struct RegistryAutostartTest : ::testing::Test {
  StandinPath standins{"quillnet-autostart-reg"};
  const fs::path exe = R"(C:\Program Files\Quillnet\quillnet.exe)";
  // The expected Run value: the quoted executable path followed by --autostart.
  const std::string data = R"("C:\Program Files\Quillnet\quillnet.exe" --autostart)";

  void SetUp() override {
    ASSERT_TRUE(standins.ready());
    standins.install({"reg"});
  }
};

TEST_F(RegistryAutostartTest, CommandsAndRoundTrip) {
  RegistryAutostart autostart(locatedAt(exe));
  const std::string key = kRunKey;
  EXPECT_FALSE(autostart.isAutostartEnabled());
  ASSERT_TRUE(autostart.setAutostart(true));
  EXPECT_EQ(readFile(standins.registry() / "Quillnet").value_or("<unset>"), "REG_SZ " + data);
  EXPECT_TRUE(autostart.isAutostartEnabled());
  EXPECT_TRUE(autostart.setAutostart(false));
  EXPECT_FALSE(autostart.isAutostartEnabled());

  std::vector<std::vector<std::string>> args;
  for (const auto& c : standins.calls()) args.push_back(c.args);
  const std::vector<std::string> query = {"query", key, "/v", "Quillnet"};
  // Each isAutostartEnabled issues one query, turning on one add with /f, and turning off one
  // delete with /f: five calls in this order.
  EXPECT_EQ(args, (std::vector<std::vector<std::string>>{
                      query,
                      {"add", key, "/v", "Quillnet", "/t", "REG_SZ", "/d", data, "/f"},
                      query,
                      {"delete", key, "/v", "Quillnet", "/f"},
                      query,
                  }));
}

TEST_F(RegistryAutostartTest, Failures) {
  // A refused write is reported; the value stays unset.
  {
    ScopedEnv refuse("QUILLNET_STANDIN_REG_FAIL", "Quillnet");
    RegistryAutostart autostart(locatedAt(exe));
    auto st = autostart.setAutostart(true);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "autostart: reg: exit status 1: ERROR: Access is denied.");
    EXPECT_FALSE(autostart.isAutostartEnabled());
  }
  // Without the executable's path nothing is written.
  {
    // A failed locator stops before any reg call.
    RegistryAutostart autostart(notLocated);
    auto st = autostart.setAutostart(true);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "autostart: no executable here");
  }
  // The refused add and the query of isAutostartEnabled are the only calls; the locator failure
  // made none.
  EXPECT_EQ(standins.calls().size(), 2u) << "one refused add and one query, nothing more";
  // Deleting a value that is not there is fine.
  EXPECT_TRUE(RegistryAutostart(locatedAt(exe)).setAutostart(false));

  // Without a "reg" to run: on fails, off succeeds, and the state reads as off.
  std::error_code ec;
  fs::remove_all(standins.bin(), ec);
  RegistryAutostart autostart(locatedAt(exe));
  EXPECT_FALSE(autostart.setAutostart(true));
  EXPECT_TRUE(autostart.setAutostart(false));
  EXPECT_FALSE(autostart.isAutostartEnabled());
}
