#!/usr/bin/env bash
# The Windows packages end to end, under Wine, in a fresh prefix of their own (not the one
# the other Windows tests share, so that nothing left there hides a missing install step):
#
#   - cpack writes the installer and the portable zip; the zip holds the program, without
#     its debug information, and a README;
#   - the installer installs silently (/S) without administrator rights into the user's
#     programs folder, with a Start-menu shortcut and an entry in the list of installed
#     programs;
#   - the program started through the shortcut's target serves "/api/state" at this
#     version, turns its start at log-in on when asked, and quits on POST /api/quit;
#   - started again, it is left running with the system proxy pointing at it, and the
#     uninstaller run silently the way the list of installed programs runs it ends it and
#     removes the program, the shortcut, the entry, the start at log-in and the proxy, and
#     keeps the data folder.
#
# Usage: tests/package/windows_installer_test.sh [BUILD_DIR]  (default build/windows, built)
# Prints the packages' sizes and the install and uninstall times.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/windows}
work=$build/installer-test

say() { printf 'installer-test: %s\n' "$*" >&2; }
die() {
  say "FAIL: $*"
  exit 1
}
# shellcheck source=tests/package/wine_helpers.sh
. tests/package/wine_helpers.sh

command -v wine >/dev/null || die "wine not found: run scripts/windows-deps.sh first"
[ -f "$build/CMakeCache.txt" ] || die "no configured build in $build"
version=$(sed -n 's/^QUILLNET_VERSION:STRING=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || die "no QUILLNET_VERSION in $build/CMakeCache.txt"

rm -rf "$work"
mkdir -p "$work"

# ---- the packages ---------------------------------------------------------------------

t0=$SECONDS
(cd "$build" && cpack) >"$work/cpack.log" 2>&1 || {
  tail -n 30 "$work/cpack.log" >&2
  die "cpack failed (log: $work/cpack.log)"
}
cpack_s=$((SECONDS - t0))
installer=$build/quillnet-$version-win64.exe
zip=$build/quillnet-$version-win64.zip
[ -f "$installer" ] || die "cpack wrote no $installer"
[ -f "$zip" ] || die "cpack wrote no $zip"
# "x86-64 GUI" when the file is a 64-bit Windows program with a window (no console), else
# what it is instead.
pe_kind() {
  python3 - "$1" <<'PY'
import struct, sys
d = open(sys.argv[1], "rb").read(4096)
if d[:2] != b"MZ":
    sys.exit("not a Windows program")
pe = struct.unpack_from("<I", d, 0x3C)[0]
if d[pe:pe + 4] != b"PE\0\0":
    sys.exit("not a Windows program")
machine = struct.unpack_from("<H", d, pe + 4)[0]
magic, subsystem = struct.unpack_from("<H", d, pe + 24)[0], struct.unpack_from("<H", d, pe + 24 + 68)[0]
arch = "x86-64" if machine == 0x8664 and magic == 0x20B else f"machine {machine:#x}"
print(arch, {2: "GUI", 3: "console"}.get(subsystem, f"subsystem {subsystem}"))
PY
}
kind=$(pe_kind "$installer" 2>&1) || true
[ "$kind" = "x86-64 GUI" ] ||
  die "the installer is not a 64-bit Windows program (a 32-bit stub does not start here): $kind"

top=quillnet-$version-win64
listing=$(python3 -c 'import sys, zipfile; print(" ".join(sorted(zipfile.ZipFile(sys.argv[1]).namelist())))' "$zip")
[ "$listing" = "$top/README.txt $top/quillnet.exe" ] ||
  die "the zip holds '$listing', expected '$top/README.txt $top/quillnet.exe'"
python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' "$zip" "$work/zip"
grep -qF '%LOCALAPPDATA%\Quillnet' "$work/zip/$top/README.txt" ||
  die "the zip's README.txt does not name the data folder %LOCALAPPDATA%\\Quillnet"
kind=$(pe_kind "$work/zip/$top/quillnet.exe" 2>&1) || true
[ "$kind" = "x86-64 GUI" ] || die "the zip's quillnet.exe is not the 64-bit Windows program: $kind"
if x86_64-w64-mingw32-objdump -h "$work/zip/$top/quillnet.exe" | grep -q '\.debug_'; then
  die "the zip's quillnet.exe still carries its debug information"
fi
say "packages: installer $(kib "$installer") KiB, zip $(kib "$zip") KiB," \
  "program $(kib "$work/zip/$top/quillnet.exe") KiB (build tree's $(kib "$build/src/quillnet.exe") KiB); cpack ${cpack_s} s"

# ---- a fresh Wine prefix --------------------------------------------------------------

wine_fresh_prefix "$work/prefix"

# ---- install --------------------------------------------------------------------------

t0=$(now_ms)
rc=0
wine "$installer" /S >"$work/install.log" 2>&1 </dev/null || rc=$?
install_ms=$(($(now_ms) - t0))
[ "$rc" -eq 0 ] || die "the silent install exited with status $rc"
[ -f "$instdir/quillnet.exe" ] || die "no quillnet.exe in the user's programs folder ($instdir)"
[ -f "$instdir/Uninstall.exe" ] || die "no Uninstall.exe in $instdir"
[ -f "$shortcut" ] || die "no Start-menu shortcut ($shortcut)"
say "installed in ${install_ms} ms"

check_entry() {
  local got
  got=$(regval "$uninst_key" "$1") || die "the uninstall entry has no $1 ($uninst_key)"
  [ "$got" = "$2" ] || die "the uninstall entry's $1 is '$got', expected '$2'"
}
check_entry DisplayName Quillnet
check_entry DisplayVersion "$version"
check_entry Publisher Quillnet
check_entry InstallLocation "$win_instdir"
check_entry DisplayIcon "$win_instdir\\quillnet.exe,0"
check_entry UninstallString "\"$win_instdir\\Uninstall.exe\""
check_entry QuietUninstallString "\"$win_instdir\\Uninstall.exe\" /S"
check_entry NoModify 0x1
check_entry NoRepair 0x1
size=$(regval "$uninst_key" EstimatedSize) || die "the uninstall entry has no EstimatedSize"
[ $((size)) -ge "$(kib "$instdir/quillnet.exe")" ] ||
  die "the uninstall entry's EstimatedSize ($((size)) KiB) is less than the program's size"

# The shortcut's target, as Explorer would start it: the link's local base path.
target=$(python3 - "$shortcut" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
if data[:4] != b"\x4c\0\0\0":
    sys.exit("not a shell link")
flags = struct.unpack_from("<I", data, 0x14)[0]
pos = 0x4C
if flags & 0x1:  # a target ID list comes first
    pos += 2 + struct.unpack_from("<H", data, pos)[0]
if not flags & 0x2:
    sys.exit("the link has no path of its target")
info = data[pos:]
header = struct.unpack_from("<I", info, 4)[0]
base_off, suffix_off = struct.unpack_from("<I", info, 16)[0], struct.unpack_from("<I", info, 24)[0]
def ansi(off):
    return info[off:info.index(b"\0", off)].decode("latin-1")
def wide(off):
    end = off
    while info[end:end + 2] != b"\0\0":
        end += 2
    return info[off:end].decode("utf-16-le")
if header >= 0x24:
    base_u, suffix_u = struct.unpack_from("<II", info, 28)
    print(wide(base_u) + wide(suffix_u))
else:
    print(ansi(base_off) + ansi(suffix_off))
PY
) || die "could not read the shortcut's target"
[ "${target,,}" = "${win_instdir,,}\\quillnet.exe" ] ||
  die "the shortcut points at '$target', not at '$win_instdir\\quillnet.exe'"

# ---- the installed program ------------------------------------------------------------

printf '{"open_window": false}\n' >"$work/settings.json"
# Starts the shortcut's target and waits for its page; sets pid, url, key, state, csrf.
start_program() { program_start "$target" "$work/settings.json" "$work/$1.log"; }

start_program first-run
python3 - "$state" "$version" <<'PY' || die "the installed program's /api/state is not this build's"
import json, sys
state, version = json.loads(sys.argv[1]), sys.argv[2]
if state.get("os") != "windows" or state.get("version") != version:
    sys.exit(f'installer-test: FAIL: /api/state reports os {state.get("os")!r} and version '
             f'{state.get("version")!r}, expected "windows" and {version!r}')
PY
say "the program started through the shortcut's target answered /api/state ($url)"
program_post /api/autostart '{"on": true}' || die "POST /api/autostart failed"
run_value=$(regval "$run_key" Quillnet) || die "turning the start at log-in on wrote no Run value"
[[ "${run_value,,}" == *"${win_instdir,,}\\quillnet.exe"* ]] ||
  die "the Run value '$run_value' does not start the installed program"
program_post /api/quit || die "POST /api/quit failed"
program_wait_ended "POST /api/quit"

# Started again and left running, with the system proxy pointing at it as while connected:
# the uninstaller has to end it and take the proxy back.
start_program second-run
wine reg add "$inet_key" /v ProxyServer /t REG_SZ /d 127.0.0.1:20808 /f >/dev/null 2>&1 </dev/null
wine reg add "$inet_key" /v ProxyEnable /t REG_DWORD /d 1 /f >/dev/null 2>&1 </dev/null
[ "$(regval "$inet_key" ProxyEnable)" = 0x1 ] || die "could not switch the prefix's proxy on"

# ---- uninstall ------------------------------------------------------------------------

# What the list of installed programs runs for a silent removal.
quiet=$(regval "$uninst_key" QuietUninstallString)
uninstaller=${quiet#\"}
uninstaller=${uninstaller%%\"*}
t0=$(now_ms)
rc=0
wine "$uninstaller" /S >"$work/uninstall.log" 2>&1 </dev/null || rc=$?
[ "$rc" -eq 0 ] || die "the silent uninstall exited with status $rc"
# The uninstaller goes on from a copy of itself in the temporary folder (so that it can
# remove its own file): the end shows as the install folder going away.
for _ in $(seq 600); do
  [ -e "$instdir" ] || break
  sleep 0.1
done
uninstall_ms=$(($(now_ms) - t0))
[ ! -e "$instdir" ] ||
  die "the install folder is still there 60 s after the uninstaller started: $(cd "$instdir" && echo *)"
program_wait_ended "the uninstaller started"
say "uninstalled in ${uninstall_ms} ms (ending the running program included)"

[ ! -e "$shortcut" ] || die "the uninstaller left the Start-menu shortcut"
! regkey_exists "$uninst_key" || die "the uninstaller left the uninstall entry ($uninst_key)"
! regval "$run_key" Quillnet >/dev/null || die "the uninstaller left the start at log-in (Run value Quillnet)"
proxy=$(regval "$inet_key" ProxyEnable || echo absent)
[ "$proxy" = 0x0 ] || [ "$proxy" = absent ] ||
  die "the system proxy is still on (ProxyEnable $proxy) after the uninstall"
[ -n "$(find "$data" -mindepth 1 -print -quit 2>/dev/null)" ] || die "the uninstaller removed the data folder ($data)"
[ ! -e "$data/ui_url.txt" ] || die "the program did not end cleanly: its ui_url.txt is left"

# A passing run leaves its logs, not the prefix (about 700 MB); a failing one keeps both.
wine_remove_prefix
rm -rf "$work/zip"

say "times: wine start ${wine_s} s, install ${install_ms} ms, uninstall ${uninstall_ms} ms"
say "passed: installer $(kib "$installer") KiB, zip $(kib "$zip") KiB"
