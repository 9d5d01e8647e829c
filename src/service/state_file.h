#pragma once
// "state.json": the saved settings on disk, read by the program and by the support tool.

#include <string>

#include "core/saved_state.h"
#include "util/error.h"

namespace quillnet {

// The settings as "state.json" in `dataDir` holds them; defaults when it is missing or does
// not decode.
savedState loadStateFile(const std::string& dataDir);
// The program's start: as loadStateFile, except that a file which is there but holds no
// settings (cut short by a crash, overwritten by something else, unreadable) is first kept
// as "state.json.bad", since the next save must not destroy what may still be recovered by
// hand (the subscription link above all). The defaults then apply.
savedState loadStateFileKeepingBad(const std::string& dataDir);
// Replaces "state.json" (through a temporary file).
Status saveStateFile(const std::string& dataDir, const savedState& saved);
// The same with the text already encoded (the application state's saver).
Status saveStateText(const std::string& dataDir, const std::string& text);

}  // namespace quillnet
