#pragma once
// Whether the program may replace its own executable where it lives. A program that the
// system's package manager installed is updated by that manager: a swap behind its back
// would leave the package database naming a file it no longer matches, and the next
// package upgrade would overwrite the swapped file anyway. And where the user cannot
// create a file beside the executable (a folder owned by the system or another account),
// the swap could only fail half-way, after the download and with the tunnel stopped.

#include <filesystem>
#include <string>
#include <string_view>

namespace quillnet {

// The name of the package that installs this program.
inline constexpr std::string_view kPackageName = "quillnet";

struct ProgramPlace {
  // The package manager's database of the root the executable lives under lists it.
  bool packageManaged = false;
  // A file can be created (and renamed) in the executable's folder.
  bool writable = true;
};

// Why a program at `executable` in `place` must not replace itself, in Russian; empty when
// nothing speaks against it. A package-managed program is told to use the package manager
// even where its folder happens to be writable (run as root, say).
std::string selfUpdateRefusal(const ProgramPlace& place, const std::filesystem::path& executable);

// True when, for some folder R above `executable`, R/var/lib/dpkg/info/<package>.list (the
// files dpkg installed for the package into the root R) lists `executable` by its path
// under R. So a package installed into another root (dpkg --root) is recognised by that
// root's own database, and a copy merely unpacked somewhere is not.
bool listedByPackageManager(const std::filesystem::path& executable,
                            std::string_view package = kPackageName);

// True when a file can be created in `folder`: one is written and removed again, since
// only trying tells (access modes, access control lists, read-only mounts, Windows'
// folder rights).
bool folderAcceptsNewFiles(const std::filesystem::path& folder);

// Both facts for `executable`, read from the file system.
ProgramPlace probeProgramPlace(const std::filesystem::path& executable);

}  // namespace quillnet
