#pragma once
// The data folder holds what the program later runs (the downloaded cores) and what it
// trusts (settings, the core record, the page's address): another account that can write
// there could plant a core for the next connect. Before anything uses the folder, it is
// made private to its owner, or refused when it belongs to someone else.

#include <filesystem>
#include <optional>

#include "util/error.h"

namespace quillnet {

struct PrivateDirCheck {
  bool created = false;  // it did not exist and was made (mode 0700)
  // The permission bits it had when they let other accounts in and were cut to 0700.
  std::optional<unsigned> tightenedFrom;
};

// Linux: creates `dir` (and missing parents) with mode 0700 when it is missing. An existing
// folder (a symbolic link is followed and its target checked) must belong to this
// account; any permission for the group or others is taken away (mode 0700) and the
// change logged. Refused with an error: a folder owned by another account, something that
// is not a folder, and a shared sticky folder that others may write (such as /tmp), which
// is not ours to close.
// Windows: only creates the folder. The per-user folder under LOCALAPPDATA is protected by
// the profile's own ACL, which the files inherit; checking and repairing ACLs is not done.
Result<PrivateDirCheck> securePrivateDir(const std::filesystem::path& dir);

}  // namespace quillnet
