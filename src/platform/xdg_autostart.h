#pragma once
// Start at log-in on Linux desktops: an entry in the user's XDG autostart folder, which
// GNOME, KDE, Xfce and the other freedesktop.org sessions start at log-in. Portable file
// handling only, so it builds everywhere.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "platform/autostart.h"

namespace quillnet {

class XdgAutostart : public Autostart {
 public:
  // `entryFile` is where the entry lives (see xdgAutostartFile); empty when the user's
  // configuration folder is unknown, which makes every change fail.
  XdgAutostart(std::filesystem::path entryFile, ExecutableLocator locateExecutable)
      : entry_(std::move(entryFile)), locate_(std::move(locateExecutable)) {}

  bool isAutostartEnabled() override;
  Status setAutostart(bool on) override;

 private:
  std::filesystem::path entry_;
  ExecutableLocator locate_;
};

// "$XDG_CONFIG_HOME/autostart/quillnet.desktop", or "$HOME/.config/autostart/..." when
// XDG_CONFIG_HOME is unset or not an absolute path (the base-directory rules ignore a
// relative one); empty when HOME is unknown too.
std::filesystem::path xdgAutostartFile(const EnvVarLookup& env);

// One argument of an Exec line as it is written in the file: in double quotes with '"',
// '`', '$' and '\' escaped by a backslash, then with the file's own string escapes
// applied on top (so a backslash in the argument is written as four), and '%' doubled so
// that it is not read as a field code.
std::string desktopExecArgument(std::string_view arg);

// The whole entry that starts `executable` with the autostart argument.
std::string buildAutostartEntry(const std::filesystem::path& executable);

// Whether `text` is a desktop entry that a session would start: it has a
// "[Desktop Entry]" group, and that group neither hides the entry ("Hidden=true", how a
// user removes a system-wide entry) nor switches it off (GNOME's
// "X-GNOME-Autostart-enabled=false", which its settings write).
bool isActiveAutostartEntry(std::string_view text);

}  // namespace quillnet
