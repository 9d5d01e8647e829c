#!/usr/bin/env bash
# The signed release's self-update on Windows, end to end, under Wine in a fresh prefix:
#
#   - a key pair made here; scripts/release.sh makes the Windows release of this version
#     (N) and of the next minor one (N+1) with it, the public half built in as the
#     release key (the build folder is build/release-windows, so later runs take seconds);
#   - N's installer installs silently into the user's programs folder, and the program it
#     installs is the release's executable, byte for byte;
#   - the installed program, its service addresses pointing at the fake service (which
#     serves N+1's version reply and executable exactly as the release wrote them), is
#     asked to install the update: it quits, and the program answering on the address its
#     marker names reports N+1, while the installed executable is N+1's release file;
#   - the updated program quits when asked, and the silent uninstall removes the folder.
#
# Usage: tests/package/windows_update_test.sh [FAKE_SERVICE]
#   FAKE_SERVICE  the fake service program (built for this machine; default the ci build's,
#                 build/ci/tests/fixtures/fake_service_program/quillnet-fake-service)
# Prints the release build, install and update times.
set -euo pipefail
cd "$(dirname "$0")/../.."
work=build/windows-update-test
fake_service=${1:-build/ci/tests/fixtures/fake_service_program/quillnet-fake-service}

say() { printf 'update-test: %s\n' "$*" >&2; }
die() {
  say "FAIL: $*"
  exit 1
}
# shellcheck source=tests/package/wine_helpers.sh
. tests/package/wine_helpers.sh

command -v wine >/dev/null || die "wine not found: run scripts/windows-deps.sh first"
command -v openssl >/dev/null || die "openssl is needed to make the release key"
[ -x "$fake_service" ] ||
  die "no fake service program at $fake_service (cmake --preset ci && cmake --build --preset ci --target quillnet-fake-service)"

# N is the project's version, N+1 the next minor release.
current=$(sed -n 's/^set(QUILLNET_VERSION "\([0-9.]*\)".*/\1/p' CMakeLists.txt)
[[ $current =~ ^([0-9]+)\.([0-9]+)\.[0-9]+$ ]] || die "no QUILLNET_VERSION in CMakeLists.txt (got '$current')"
next=${BASH_REMATCH[1]}.$((BASH_REMATCH[2] + 1)).0

rm -rf "$work"
mkdir -p "$work/service"
work=$(cd "$work" && pwd)

# ---- the fake service -----------------------------------------------------------------

# It runs first: the releases name its address in their download addresses.
service_pid=""
finish() {
  [ -z "$service_pid" ] || kill "$service_pid" 2>/dev/null || true
  wine_finish
}
trap finish EXIT
echo '{}' >"$work/service/replies.json"
"$fake_service" --replies "$work/service/replies.json" --log "$work/service/requests.log" \
  --port-file "$work/service/port" >"$work/service/output.log" 2>&1 </dev/null &
service_pid=$!
for _ in $(seq 300); do
  [ -s "$work/service/port" ] && break
  kill -0 "$service_pid" 2>/dev/null || break
  sleep 0.1
done
[ -s "$work/service/port" ] || die "the fake service wrote no port within 30 s: $(cat "$work/service/output.log")"
service=http://127.0.0.1:$(cat "$work/service/port")

# ---- the releases ---------------------------------------------------------------------

openssl genpkey -algorithm ed25519 -out "$work/release.pem" 2>/dev/null </dev/null ||
  die "openssl could not make an Ed25519 key"
release() {
  local version=$1 out=$2 t0=$SECONDS
  RELEASE_PLATFORMS=windows RELEASE_BASE_URL=$service RELEASE_JOBS=${RELEASE_JOBS:-2} \
    scripts/release.sh "$version" "$work/release.pem" "$out" >"$out.log" 2>&1 </dev/null || {
    tail -n 40 "$out.log" >&2
    die "scripts/release.sh $version failed (log: $out.log)"
  }
  echo $((SECONDS - t0))
}
now_s=$(release "$current" "$work/release-now")
next_s=$(release "$next" "$work/release-next")
say "release builds: $current in ${now_s} s, $next in ${next_s} s"

installer=$work/release-now/quillnet-$current-win64.exe
next_exe=$work/release-next/quillnet-$next-windows.exe
[ -f "$installer" ] || die "the release of $current has no installer $(basename "$installer")"
[ -f "$next_exe" ] || die "the release of $next has no $(basename "$next_exe")"
sha_now=$(cut -d' ' -f1 "$work/release-now/quillnet-$current-windows.exe.sha256")
sha_next=$(cut -d' ' -f1 "$next_exe.sha256")
[ "$sha_next" = "$(sha256sum "$next_exe" | cut -d' ' -f1)" ] ||
  die "quillnet-$next-windows.exe.sha256 does not match the file"
python3 - "$work/release-next/version.json" "$next" "$service" "$sha_next" <<'PY' ||
import json, sys
path, version, service, sha = sys.argv[1:]
entry = json.load(open(path)).get("windows", {})
want = {"version": version, "available": True, "download_url": service + "/download/windows", "sha256": sha}
got = {k: entry.get(k) for k in want}
if got != want or not entry.get("sig"):
    sys.exit(f"update-test: FAIL: the windows entry of {path} is {entry}, expected {want} and a sig")
PY
  die "the release's version reply is not what the update needs"

python3 - "$work/service/replies.json" "$work/release-next/version.json" "$next_exe" <<'PY'
import json, os, sys
replies, reply, exe = sys.argv[1:]
doc = {"/api/app/version": {"status": 200, "body": open(reply).read()},
       "/download/windows": {"status": 200, "body_file": exe,
                             "content_type": "application/octet-stream"}}
# Replaced whole: the service reads the file again for every request.
with open(replies + ".tmp", "w") as f:
    json.dump(doc, f)
os.replace(replies + ".tmp", replies)
PY

# ---- install N ------------------------------------------------------------------------

wine_fresh_prefix "$work/prefix"
trap finish EXIT
t0=$(now_ms)
rc=0
wine "$installer" /S >"$work/install.log" 2>&1 </dev/null || rc=$?
install_ms=$(($(now_ms) - t0))
[ "$rc" -eq 0 ] || die "the silent install of $current exited with status $rc"
[ -f "$instdir/quillnet.exe" ] || die "no quillnet.exe in the user's programs folder ($instdir)"
[ "$(sha256sum "$instdir/quillnet.exe" | cut -d' ' -f1)" = "$sha_now" ] ||
  die "the installed quillnet.exe is not the release's quillnet-$current-windows.exe"
say "installed $current in ${install_ms} ms"

# ---- update to N+1 --------------------------------------------------------------------

# Every service address at the fake service; no window, and no check of its own for
# updates, profiles or networks while the test runs. The release key is the build's.
python3 - "$work/settings.json" "$service" <<'PY'
import json, sys
hour = 3600000
json.dump({"endpoints": [sys.argv[2]] + [f"http://127.0.0.1:{p}" for p in range(1, 5)],
           "open_window": False,
           "intervals_ms": {k: hour for k in ("profile_refresh", "auto_heal", "wifi_watch",
                                              "update_first", "update_every")}},
          open(sys.argv[1], "w"))
PY
program_start "$win_instdir\\quillnet.exe" "$work/settings.json" "$work/program-$current.log"
reported=$(python3 -c 'import json,sys; s=json.loads(sys.argv[1]); print(s.get("os"), s.get("version"))' "$state")
[ "$reported" = "windows $current" ] ||
  die "the installed program reports '$reported' (os, version), expected 'windows $current'"
old_url=$url

t0=$(now_ms)
program_post /api/update/install || die "POST /api/update/install was refused"
# The installed program swaps its executable, starts the new one and quits; one that
# refuses the update stays, and says why in its update message.
for _ in $(seq 600); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
  msg=$(curl -fsS --noproxy '*' -m 5 -H "X-Quillnet-Key: $key" "$url/api/state" 2>/dev/null |
    python3 -c 'import json,sys; print(json.load(sys.stdin).get("update_msg"))' 2>/dev/null || echo "no reply")
  die "the installed program still runs 60 s after POST /api/update/install; its update message: $msg"
fi
program_wait_ended "POST /api/update/install"
reports_next() {
  python3 -c 'import json,sys; sys.exit(json.loads(sys.argv[1]).get("version") != sys.argv[2])' \
    "$1" "$next"
}
if ! program_wait_state 120 reports_next; then
  say "the fake service's requests:"
  sed 's/^/  /' "$work/service/requests.log" >&2 || true
  say "the program's output:"
  sed 's/^/  /' "$work/program-$current.log" >&2
  last=$(cat "$data/ui_url.txt" 2>/dev/null || echo "no ui_url.txt")
  die "no program reported version $next within 120 s of the update's install (marker: $last)"
fi
update_ms=$(($(now_ms) - t0))
say "updated to $next in ${update_ms} ms: $url answers (before: $old_url)"

[ "$(sha256sum "$instdir/quillnet.exe" | cut -d' ' -f1)" = "$sha_next" ] ||
  die "the installed quillnet.exe's SHA-256 is not the one in quillnet-$next-windows.exe.sha256"
# The new program removes the old executable once the old process has ended.
for _ in $(seq 300); do
  [ -e "$instdir/quillnet.exe.old" ] || break
  sleep 0.1
done
[ ! -e "$instdir/quillnet.exe.old" ] || die "quillnet.exe.old is still there 30 s after the update"
[ ! -e "$instdir/quillnet.exe.new" ] || die "the update left quillnet.exe.new behind"

# ---- quit and uninstall ---------------------------------------------------------------

# The updated program is not a child of this script: its end shows as its marker going.
program_post /api/quit || die "POST /api/quit to the updated program failed"
for _ in $(seq 300); do
  [ -e "$data/ui_url.txt" ] || break
  sleep 0.1
done
[ ! -e "$data/ui_url.txt" ] || die "the updated program did not quit within 30 s of POST /api/quit"

t0=$(now_ms)
rc=0
wine "$instdir/Uninstall.exe" /S >"$work/uninstall.log" 2>&1 </dev/null || rc=$?
[ "$rc" -eq 0 ] || die "the silent uninstall exited with status $rc"
# The uninstaller goes on from a copy of itself: the end shows as the folder going away.
for _ in $(seq 600); do
  [ -e "$instdir" ] || break
  sleep 0.1
done
uninstall_ms=$(($(now_ms) - t0))
[ ! -e "$instdir" ] ||
  die "the install folder is still there 60 s after the uninstaller started: $(cd "$instdir" && echo *)"
! regkey_exists "$uninst_key" || die "the uninstaller left the uninstall entry ($uninst_key)"

# A passing run leaves the logs and the releases' notes, not the prefix nor the builds.
kill "$service_pid" 2>/dev/null || true
service_pid=""
trap - EXIT
wine_remove_prefix
find "$work/release-now" "$work/release-next" -type f ! -name '*.txt' ! -name SHA256SUMS -delete
rm -f "$work/release.pem"

say "times: release builds ${now_s} s + ${next_s} s, wine start ${wine_s} s, install ${install_ms} ms," \
  "update ${update_ms} ms, uninstall ${uninstall_ms} ms"
say "passed: $current installed, updated itself to $next and was uninstalled"
