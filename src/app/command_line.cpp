#include "app/command_line.h"

#include "core/token.h"
#include "util/strings.h"

namespace quillnet {

bool applyCommandLine(AppState& state, const Settings& settings,
                      const std::vector<std::string>& args) {
  bool autoConnect = false;
  for (const auto& arg : args) {
    if (arg == "--autostart") {
      if (!state.get().saved.Token.empty()) autoConnect = true;
      continue;
    }
    // Launchers often hand over the link with a line end or blanks around it; the token
    // parser trims them anyway, so the link is recognised on the trimmed text too.
    const std::string_view link = trimSpace(arg);
    if (link.substr(0, kDeepLinkScheme.size()) != kDeepLinkScheme) continue;
    // A link whose own "token" parameter is missing or blank carries nothing to save, even
    // though the parser would fall back to taking the whole text as a token.
    if (deepLinkToken(link).empty()) continue;
    std::string base = settings.defaultApiBase();
    ParsedToken parsed = ParseToken(link, base, base);
    if (parsed.token.empty()) continue;
    (void)state.update([&](AppData& d) { d.saved.Token = parsed.token; });
    autoConnect = true;
  }
  return autoConnect;
}

}  // namespace quillnet
