#!/usr/bin/env bash
# Builds the "windows" preset (mingw-w64 cross-build) and runs it under Wine: every test
# program through CTest, then quillnet.exe itself, which must serve /api/state as the
# Windows build and quit on POST /api/quit, then the installer and the portable zip
# (tests/package/windows_installer_test.sh), and the release command's installer updating
# itself to the next release (tests/package/windows_update_test.sh). Needs
# scripts/windows-deps.sh to have run.
#
# The Wine prefix lives in build/windows/wineprefix; its server is kept running for the
# whole run and stopped at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/windows
t_start=$SECONDS

say() { printf 'windows-test: %s\n' "$*" >&2; }
die() {
  say "error: $*"
  exit 1
}

command -v wine >/dev/null || die "wine not found: run scripts/windows-deps.sh first"

export WINEPREFIX=$PWD/$build/wineprefix
export WINEDEBUG=-all WINEARCH=win64
# No offer to download Wine's Mono and Gecko: nothing here needs them.
export WINEDLLOVERRIDES="mscoree,mshtml="

# ---- build ------------------------------------------------------------------------------

t0=$SECONDS
mkdir -p "$build"
cmake --preset windows >"$build/configure.log" 2>&1 || {
  tail -n 30 "$build/configure.log" >&2
  die "configuring the windows preset failed"
}
cmake --build --preset windows
build_s=$((SECONDS - t0))

# ---- Wine -------------------------------------------------------------------------------

# A persistent server first, then the prefix's start-up, all with their output sent away:
# Wine's background services otherwise inherit and hold the caller's pipes open.
t0=$SECONDS
mkdir -p "$WINEPREFIX"
wineserver -p >/dev/null 2>&1 </dev/null
stop_wine() { wineserver -k >/dev/null 2>&1 </dev/null || true; }
trap stop_wine EXIT
wineboot >/dev/null 2>&1 </dev/null || die "wineboot failed (WINEPREFIX=$WINEPREFIX)"
wine_s=$((SECONDS - t0))

# ---- tests ------------------------------------------------------------------------------

t0=$SECONDS
ctest_rc=0
# Now and then Wine fails to start a program at all (no output, about 10 ms): a failed test
# gets one more run, so that only a failure that repeats counts. The Linux stages have no
# such retry.
ctest --preset windows --repeat until-pass:2 || ctest_rc=$?
ctest_s=$((SECONDS - t0))

# ---- the program itself -----------------------------------------------------------------

# Windows path of a file of this machine (Wine maps drive Z: to /).
winpath() { local p; p=$(realpath -m "$1"); printf 'Z:%s' "${p//\//\\}"; }

smoke_rc=0
smoke() {
  local dir=$build/smoke data url state csrf pid started first_ms="" status
  rm -rf "$dir"
  mkdir -p "$dir"
  printf '{"open_window": false}\n' >"$dir/settings.json"
  # Wine sets LOCALAPPDATA itself, to the folder of the user (named as here) in the prefix.
  data=$WINEPREFIX/drive_c/users/$(id -un)/AppData/Local/Quillnet
  [ -d "$(dirname "$data")" ] || die "no $(dirname "$data")"
  rm -rf "$data"
  started=$(date +%s%N)
  QUILLNET_SETTINGS=$(winpath "$dir/settings.json") \
    wine "$build/src/quillnet.exe" >"$dir/output.log" 2>&1 </dev/null &
  pid=$!
  # The program names its address in ui_url.txt once its control server is up:
  # "http://127.0.0.1:PORT/?k=KEY", the server's base and the key every request presents.
  url=""
  key=""
  for _ in $(seq 600); do
    if [ -s "$data/ui_url.txt" ]; then
      marker=$(cat "$data/ui_url.txt")
      url=${marker%%/\?k=*}
      key=${marker#*/\?k=}
      if state=$(curl -fsS --noproxy '*' -m 5 -H "X-Quillnet-Key: $key" "$url/api/state" 2>/dev/null); then
        first_ms=$((($(date +%s%N) - started) / 1000000))
        break
      fi
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$first_ms" ]; then
    say "quillnet.exe did not answer /api/state within 60 s; its output:"
    sed 's/^/  /' "$dir/output.log" >&2
    kill "$pid" 2>/dev/null || true
    return 1
  fi
  say "quillnet.exe: first /api/state reply ${first_ms} ms after start ($url)"
  python3 - "$state" <<'EOF' || return 1
import json, sys
state = json.loads(sys.argv[1])
if state.get("os") != "windows":
    sys.exit(f'windows-test: /api/state reports os {state.get("os")!r}, not "windows"')
EOF
  csrf=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["csrf"])' "$state")
  curl -fsS --noproxy '*' -m 10 -X POST -H "X-Quillnet-Key: $key" -H "X-CSRF-Token: $csrf" \
    "$url/api/quit" >/dev/null ||
    {
      say "POST /api/quit failed"
      return 1
    }
  for _ in $(seq 300); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    say "quillnet.exe still runs 30 s after POST /api/quit"
    kill "$pid" 2>/dev/null || true
    return 1
  fi
  status=0
  wait "$pid" || status=$?
  [ "$status" -eq 0 ] || {
    say "quillnet.exe exited with status $status"
    return 1
  }
  [ ! -e "$data/ui_url.txt" ] || {
    say "quillnet.exe left ui_url.txt behind"
    return 1
  }
  say "quillnet.exe: served os \"windows\" and quit on POST /api/quit"
}
t0=$SECONDS
smoke || smoke_rc=1
smoke_s=$((SECONDS - t0))

# The installer and the portable zip, in a Wine prefix of their own.
t0=$SECONDS
package_rc=0
tests/package/windows_installer_test.sh "$build" || package_rc=$?
package_s=$((SECONDS - t0))

# The signed release's self-update: the release command's installer of this version,
# installed in a prefix of its own, updates itself to the next version's release, served
# by the fake service (the program for this machine, from the ci build).
t0=$SECONDS
update_rc=0
fake_service=build/ci/tests/fixtures/fake_service_program/quillnet-fake-service
if { [ -f build/ci/CMakeCache.txt ] || cmake --preset ci >"$build/ci-configure.log" 2>&1; } &&
  cmake --build --preset ci --target quillnet-fake-service >"$build/ci-fake-service.log" 2>&1; then
  tests/package/windows_update_test.sh "$fake_service" || update_rc=$?
else
  say "building the fake service program (ci preset) failed; see $build/ci-*.log"
  update_rc=1
fi
update_s=$((SECONDS - t0))

exe_size=$(stat -c %s "$build/src/quillnet.exe")
say "quillnet.exe: $((exe_size / 1024)) KiB"
say "times: build ${build_s} s, wine start ${wine_s} s, ctest ${ctest_s} s, program ${smoke_s} s, packages ${package_s} s, update ${update_s} s, all $((SECONDS - t_start)) s"
if [ "$ctest_rc" -ne 0 ] || [ "$smoke_rc" -ne 0 ] || [ "$package_rc" -ne 0 ] || [ "$update_rc" -ne 0 ]; then
  die "failed (ctest status $ctest_rc, program check status $smoke_rc, package check status $package_rc, update check status $update_rc)"
fi
