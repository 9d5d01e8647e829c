#pragma once
// How the control page's setting changes are read into the saved settings: list clean-up,
// the accepted languages and channels, the protection switches (stealth mode implies three
// others), the ready-made scenarios and the choice of the next exit server. Pure.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/saved_state.h"
#include "core/server_catalogue.h"

namespace quillnet {

// Longest list of programs or domains that split tunnelling keeps.
inline constexpr size_t kMaxSplitEntries = 100;

// Program names (`domains` false) or domain names (`domains` true) as the user typed them:
// trimmed; domains lower-cased without one leading "."; empty entries and entries equal
// to an earlier one apart from letter case dropped (the first keeps its own case); at most
// kMaxSplitEntries, later ones dropped.
std::vector<std::string> normalizeSplitList(const std::vector<std::string>& entries, bool domains);

// Trusted network names: trimmed, empty ones dropped, duplicates apart from letter case
// dropped (the first keeps its own case). No length limit.
std::vector<std::string> normalizeTrustedList(const std::vector<std::string>& entries);

// The interface languages the page offers.
inline constexpr std::string_view kInterfaceLanguages[] = {
    "ru", "en", "fa", "zh", "tr", "es", "de", "ar", "pt", "fr", "id", "hi", "vi", "uz"};

// `code` when it is one of kInterfaceLanguages exactly, otherwise "ru".
std::string normalizeLanguage(std::string_view code);
// "beta" for exactly "beta", otherwise "stable".
std::string normalizeChannel(std::string_view channel);

// Applies a ready-made scenario ("balance", "ai", "stream", "dpi"; the name is trimmed and
// lower-cased first) and returns its message for the page; an unknown name changes nothing
// and returns nullopt.
std::optional<std::string> applyScenario(savedState& saved, std::string_view id);

// The server after `selected` among the selectable entries of `servers` (not automatic,
// with a tag), wrapping from the last to the first; the first one when `selected` is not
// among them. None when nothing is selectable.
std::optional<ServerNode> nextExitServer(const std::vector<ServerNode>& servers,
                                         std::string_view selected);

}  // namespace quillnet
