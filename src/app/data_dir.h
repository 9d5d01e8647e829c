#pragma once
// Where the program keeps its files, and the marker that names the running instance.

#include <functional>
#include <optional>
#include <string>

namespace quillnet {

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// LOCALAPPDATA/Quillnet when LOCALAPPDATA is set; otherwise XDG_DATA_HOME/quillnet when
// that is set to an absolute path; otherwise HOME/.local/share/quillnet; otherwise ".".
std::string appDataDir(const EnvLookup& env);

// "ui_url.txt": the page address of the running instance, no line end.
void saveUIURL(const std::string& dataDir, const std::string& url);
// Removes the marker only while it still holds `ownUrl`: a program that ends late (a
// self-update's old program held up by a service call) must not remove the address of the
// instance that has taken its place.
void clearUIURL(const std::string& dataDir, const std::string& ownUrl);
std::string readUIURL(const std::string& dataDir);  // trimmed; empty when unreadable

}  // namespace quillnet
