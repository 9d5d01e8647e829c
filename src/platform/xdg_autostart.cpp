#include "platform/xdg_autostart.h"

#include <system_error>

#include "util/files.h"
#include "util/strings.h"

namespace quillnet {

namespace fs = std::filesystem;

namespace {

constexpr const char* kEntryName = "quillnet.desktop";
// Far more than any entry we write; a larger file is not ours.
constexpr size_t kMaxEntryBytes = 64 * 1024;

std::string utf8Path(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace

fs::path xdgAutostartFile(const EnvVarLookup& env) {
  const auto config = env("XDG_CONFIG_HOME");
  if (config && !config->empty() && fs::path(*config).is_absolute()) {
    return fs::path(*config) / "autostart" / kEntryName;
  }
  const auto home = env("HOME");
  if (!home || home->empty()) return {};
  return fs::path(*home) / ".config" / "autostart" / kEntryName;
}

std::string desktopExecArgument(std::string_view arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // The string escapes of the file format are undone before the Exec line is split into
  // arguments, so they go on last.
  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '%':
        out += "%%";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string buildAutostartEntry(const fs::path& executable) {
  std::string entry;
  entry += "[Desktop Entry]\n";
  entry += "Type=Application\n";
  entry += "Name=Quillnet\n";
  entry += "Comment=Start Quillnet when you log in\n";
  entry += "Exec=" + desktopExecArgument(utf8Path(executable)) + " " + kAutostartArgument + "\n";
  entry += "Terminal=false\n";
  entry += "X-GNOME-Autostart-enabled=true\n";
  return entry;
}

bool isActiveAutostartEntry(std::string_view text) {
  bool found = false;
  bool inEntry = false;
  for (const auto& raw : splitString(text, '\n')) {
    const std::string_view line = trimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      inEntry = line == "[Desktop Entry]";
      found = found || inEntry;
      continue;
    }
    if (!inEntry) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trimSpace(line.substr(0, eq));
    const std::string_view value = trimSpace(line.substr(eq + 1));
    if (key == "Hidden" && value == "true") return false;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
  }
  return found;
}

bool XdgAutostart::isAutostartEnabled() {
  if (entry_.empty()) return false;
  std::error_code ec;
  if (!fs::is_regular_file(entry_, ec)) return false;
  auto text = readFile(entry_, kMaxEntryBytes);
  return text && isActiveAutostartEntry(*text);
}

Status XdgAutostart::setAutostart(bool on) {
  if (!on) {
    // Off is a state, not an act: whatever stands at the entry's place (nothing, a folder
    // where its folder belongs, a path with no home behind it), the session starts us
    // again only if an entry is left there.
    if (entry_.empty()) return {};
    const Status removed = removeFile(entry_);
    if (!removed && isAutostartEnabled()) return fail(removed.error().wrap("autostart"));
    return {};
  }
  if (entry_.empty()) return fail("autostart: no home folder to keep the entry in");
  auto exe = locate_ ? locate_() : locateRunningExecutable();
  if (!exe) return fail(exe.error().wrap("autostart"));
  if (auto st = writeFileAtomic(entry_, buildAutostartEntry(*exe)); !st) {
    return fail(st.error().wrap("autostart"));
  }
  return {};
}

}  // namespace quillnet
