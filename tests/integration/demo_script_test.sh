#!/usr/bin/env bash
# scripts/demo.sh --check against a build folder: the demo connects, the traffic block
# counts what went through the tunnel, and the demo leaves nothing behind: no process it
# started, the desktop's proxy setting (GNOME's, played by the stand-in gsettings) as it
# was before, and nothing in the user's own data folder.
#
#   demo_script_test.sh BUILD_DIR STANDINS_DIR
# Exit status 77 (a skip) without Debian's v2ray.
set -euo pipefail
build=$1 standins=$2
repo=$(cd "$(dirname "$0")/../.." && pwd)
if [ ! -x "${QUILLNET_V2RAY:-/usr/bin/v2ray}" ]; then
  echo "skipped: Debian's v2ray is not installed (scripts/install-deps.sh installs it)"
  exit 77
fi
root=$(mktemp -d /tmp/quillnet-demo-test.XXXXXX)
trap 'rm -rf "$root"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The user's world: a home and data folder of the test's own, and a desktop whose proxy is
# off. Only gsettings is a stand-in; the demo needs the machine's other tools.
mkdir -p "$root/bin" "$root/gsettings" "$root/home" "$root/user-data"
cp "$standins/gsettings" "$root/bin/"
printf "'none'" >"$root/gsettings/org.gnome.system.proxy@mode"
export PATH=$root/bin:$PATH HOME=$root/home XDG_DATA_HOME=$root/user-data
export QUILLNET_STANDIN_GSETTINGS=$root/gsettings QUILLNET_STANDIN_LOG=$root/standin.log
# The program drives gsettings only on a desktop session; no bus is reached here.
export DBUS_SESSION_BUS_ADDRESS=unix:path=$root/no-bus
before=$(gsettings get org.gnome.system.proxy mode)

demo=$root/demo
status=0
QUILLNET_DEMO_BUILD=$build QUILLNET_DEMO_DIR=$demo "$repo/scripts/demo.sh" --check \
  >"$root/out" 2>&1 || status=$?
cat "$root/out"
[ "$status" -eq 0 ] || fail "demo.sh --check ended with status $status; Quillnet's log: $(tail -20 "$demo/quillnet.log" 2>/dev/null)"
grep -q '^==> Traffic counted: .*"alive": true' "$root/out" || fail "no traffic counted"

# The proxy was switched on while connected, and is back as it was.
grep -aq "'manual'" "$root/standin.log" || fail "the demo never set the desktop's proxy"
after=$(gsettings get org.gnome.system.proxy mode)
[ "$after" = "$before" ] || fail "the desktop's proxy mode is $after, was $before"

# Every process the demo started names its folder: Quillnet and its core (there), the
# VPN server, the web server and the demo service (their files there).
left=()
for p in /proc/[0-9]*; do
  [ "$p" = "/proc/$$" ] && continue
  cmd=$(tr '\0' ' ' <"$p/cmdline" 2>/dev/null || true)
  exe=$(readlink "$p/exe" 2>/dev/null || true)
  case "$cmd|$exe" in
    *"$demo"*) left+=("${p#/proc/}: $cmd") ;;
  esac
done
if ((${#left[@]})); then
  for l in "${left[@]}"; do kill -KILL "${l%%:*}" 2>/dev/null || true; done  # not left for the next run
  fail "left running: $(printf '\n  %s' "${left[@]}")"
fi

[ -z "$(ls -A "$root/user-data")" ] || fail "the demo wrote into the user's data folder: $(ls -A "$root/user-data")"
[ -s "$demo/data/quillnet/state.json" ] || fail "the demo's own data folder holds no settings"
echo "demo check passed"
