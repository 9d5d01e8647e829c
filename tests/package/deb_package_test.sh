#!/usr/bin/env bash
# The Debian package of this build tree, as a user gets it: built by CPack, checked by
# lintian, installed with dpkg into a scratch root (never onto this machine), its files,
# modes, menu entry and metadata checked, the installed program started from there and
# reached on its page, its self-update declined in favour of the package manager, and the
# package removed again without a trace. Works as root and as a normal user: dpkg's own
# database lives in the scratch root and the package has no maintainer scripts.
#
#   deb_package_test.sh BUILD_DIR CPACK FAKE_SERVICE
#
# Exits 77 (skipped) when a Debian packaging tool is missing.
set -euo pipefail

build=$1 cpack=$2 fake_service=$3

for tool in dpkg dpkg-deb dpkg-shlibdeps dpkg-query lintian desktop-file-validate appstreamcli \
            readelf curl python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIPPED: $tool is not installed (scripts/install-deps.sh installs dpkg-dev, lintian," \
         "desktop-file-utils, appstream)"
    exit 77
  fi
done

fail() { echo "FAIL: $*" >&2; exit 1; }
now_ms() { date +%s%3N; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/quillnet-deb.XXXXXX")
root=$scratch/root
program_pid="" service_pid=""
cleanup() {
  for pid in $program_pid $service_pid; do kill "$pid" 2>/dev/null || true; done
  for pid in $program_pid $service_pid; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT

# dpkg as a normal user: its configuration is read from HOME, and ldconfig is looked for
# on PATH.
dpkg_in_root() {
  HOME=$scratch PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    dpkg --root="$root" --log=/dev/null --force-not-root --force-script-chrootless "$@"
}

# Polls `$@` until it succeeds, for at most $1 seconds.
wait_for() {
  local limit=$(( $(date +%s) + $1 )); shift
  until "$@"; do
    [ "$(date +%s)" -lt "$limit" ] || return 1
    sleep 0.1
  done
}

# ---------------------------------------------------------------- the package
t0=$(now_ms)
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log"; fail "cpack did not build the package"; }
echo "cpack: $(( $(now_ms) - t0 )) ms"
debs=("$scratch"/out/quillnet_*.deb)
if [ "${#debs[@]}" -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  fail "expected one quillnet_*.deb, got: ${debs[*]}"
fi
deb=${debs[0]}
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes," \
     "installed size $(dpkg-deb -f "$deb" Installed-Size) KiB"

t0=$(now_ms)
lintian --fail-on error --display-info "$deb" >"$scratch/lintian.log" 2>&1 || lintian_rc=$?
grep -v "running with root privileges" "$scratch/lintian.log" || true
[ "${lintian_rc:-0}" -eq 0 ] || fail "lintian reports errors"
echo "lintian: $(( $(now_ms) - t0 )) ms, no errors"

[ "$(dpkg-deb -f "$deb" Package)" = quillnet ] || fail "package name"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
# One name per dependency (the first of alternatives), without versions.
mapfile -t dep_names < <(tr ',' '\n' <<<"$depends" | sed -E 's/^ *//; s/[ (|].*//; s/:.*//')
for lib in libc6 libstdc++6 libssl3 zlib1g; do
  printf '%s\n' "${dep_names[@]}" | grep -qxF -e "$lib" -e "${lib}t64" ||
    fail "Depends lacks $lib (the program loads it)"
done
for field in Section Priority Homepage Maintainer Description; do
  [ -n "$(dpkg-deb -f "$deb" "$field")" ] || fail "no $field field"
done

# ---------------------------------------------------------------- install
# The scratch root's database knows the packages this machine has for the Depends (as the
# machine's own database has them), so the Depends are checked, not forced.
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/available"
dpkg-query -s "${dep_names[@]}" >"$root/var/lib/dpkg/status" 2>"$scratch/query.log" ||
  { cat "$scratch/query.log"; fail "a dependency is not installed on this machine"; }
dpkg-query -W -f '${binary:Package}\n' "${dep_names[@]}" |
  while read -r p; do : >"$root/var/lib/dpkg/info/$p.list"; done

t0=$(now_ms)
dpkg_in_root -i "$deb" >"$scratch/install.log" 2>&1 ||
  { cat "$scratch/install.log"; fail "dpkg could not install the package"; }
echo "install into the scratch root: $(( $(now_ms) - t0 )) ms"
cp "$root/var/lib/dpkg/info/quillnet.list" "$scratch/installed.list"

app_id=$(sed -n 's|^/usr/share/applications/\(.*\)\.desktop$|\1|p' "$scratch/installed.list")
[ -n "$app_id" ] || fail "no menu entry under /usr/share/applications"
declare -A expected_mode=(
  [/usr/bin/quillnet]=755
  [/usr/share/applications/$app_id.desktop]=644
  [/usr/share/metainfo/$app_id.metainfo.xml]=644
  [/usr/share/icons/hicolor/256x256/apps/quillnet.png]=644
  [/usr/share/icons/hicolor/128x128/apps/quillnet.png]=644
  [/usr/share/doc/quillnet/copyright]=644
  [/usr/share/doc/quillnet/changelog.gz]=644
  [/usr/share/man/man1/quillnet.1.gz]=644
)
for f in "${!expected_mode[@]}"; do
  [ -f "$root$f" ] || fail "$f is not installed"
  [ "$(stat -c %a "$root$f")" = "${expected_mode[$f]}" ] ||
    fail "$f has mode $(stat -c %a "$root$f"), expected ${expected_mode[$f]}"
done
while read -r f; do
  [ -d "$root$f" ] && [ "$(stat -c %a "$root$f")" != 755 ] && fail "folder $f is not 0755"
done <"$scratch/installed.list"
readelf -S "$root/usr/bin/quillnet" | grep -Eq '\.(symtab|debug_info)' &&
  fail "the program is not stripped"
cmp -s <(gzip -dc "$root/usr/share/doc/quillnet/changelog.gz" | head -1) \
       <(echo "quillnet ($(dpkg-deb -f "$deb" Version)) unstable; urgency=medium") ||
  fail "the changelog does not start with this version"

entry=$root/usr/share/applications/$app_id.desktop
desktop-file-validate "$entry" || fail "desktop-file-validate rejects the menu entry"
grep -qx 'Exec=quillnet %u' "$entry" || fail "the menu entry does not start quillnet with a link"
grep -qx 'Icon=quillnet' "$entry" || fail "the menu entry does not name the icon"
grep -q '^MimeType=.*x-scheme-handler/quillnet;' "$entry" ||
  fail "the menu entry does not take quillnet:// links"
appstreamcli validate --no-net "$root/usr/share/metainfo/$app_id.metainfo.xml" ||
  fail "appstreamcli rejects the metadata"
grep -q "<launchable type=\"desktop-id\">$app_id.desktop</launchable>" \
  "$root/usr/share/metainfo/$app_id.metainfo.xml" || fail "the metadata does not name the menu entry"

# ---------------------------------------------------------------- the installed program
home=$scratch/home
mkdir -p "$home" "$scratch/empty-path" "$scratch/service"
# A version reply offering a later release, and its file: the installed program must
# decline it without fetching the file.
cat >"$scratch/service/replies.json" <<JSON
{"/api/app/version": {"status": 200, "body": "{\"linux\":{\"version\":\"99.0.0\",\"available\":true,\"sha256\":\"\",\"sig\":\"c2ln\"}}"},
 "/download/linux": {"status": 200, "body": "not a program"}}
JSON
"$fake_service" --replies "$scratch/service/replies.json" --log "$scratch/service/log" \
  --port-file "$scratch/service/port" >/dev/null 2>&1 &
service_pid=$!
wait_for 30 test -s "$scratch/service/port" || fail "the fake service did not start"
service="http://127.0.0.1:$(cat "$scratch/service/port")"
cat >"$scratch/settings.json" <<JSON
{"endpoints": ["$service", "http://127.0.0.1:1", "http://127.0.0.1:2", "http://127.0.0.1:3",
               "http://127.0.0.1:4"],
 "open_window": false,
 "intervals_ms": {"profile_refresh": 3600000, "auto_heal": 3600000, "wifi_watch": 3600000,
                  "update_first": 3600000, "update_every": 3600000}}
JSON
t0=$(now_ms)
# Its own home and XDG folders; no system command on PATH (no gsettings, no browser).
env -i HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
  XDG_CACHE_HOME="$home/cache" PATH="$scratch/empty-path" \
  QUILLNET_SETTINGS="$scratch/settings.json" \
  "$root/usr/bin/quillnet" >"$scratch/program.log" 2>&1 &
program_pid=$!
marker=$home/data/quillnet/ui_url.txt
wait_for 60 test -s "$marker" || { cat "$scratch/program.log"; fail "the program never served"; }
url=$(cat "$marker")
base=${url%%/\?k=*} key=${url#*\?k=}
api() { curl -sf --max-time 10 -H "X-Quillnet-Key: $key" "$@"; }
field() { python3 -c 'import json,sys; print(json.load(sys.stdin).get(sys.argv[1], ""))' "$1"; }
state=$(api "$base/api/state") || fail "/api/state did not answer"
echo "installed program serving after $(( $(now_ms) - t0 )) ms, version $(field version <<<"$state")"
[ "$(field version <<<"$state")" = "$(dpkg-deb -f "$deb" Version)" ] ||
  fail "the installed program's version is not the package's"
csrf=$(field csrf <<<"$state")
post() { api -X POST -H "X-CSRF-Token: $csrf" -H 'Content-Type: application/json' "$@"; }

# Start at log-in runs the installed program from where it is installed.
post -d '{"on":true}' "$base/api/autostart" >/dev/null || fail "/api/autostart did not answer"
autostart=$home/config/autostart/quillnet.desktop
[ -f "$autostart" ] || fail "no autostart entry"
grep -qxF "Exec=\"$root/usr/bin/quillnet\" --autostart" "$autostart" ||
  { cat "$autostart"; fail "the autostart entry does not start the installed program"; }
desktop-file-validate "$autostart" || fail "desktop-file-validate rejects the autostart entry"

# The package manager updates a packaged program: the offered update is declined at once.
expected_msg="Обновление не установлено: программа установлена пакетом системы, обновите её через менеджер пакетов"
post "$base/api/update/install" >/dev/null || fail "/api/update/install did not answer"
update_declined() { [ "$(api "$base/api/state" | field update_msg)" = "$expected_msg" ]; }
wait_for 30 update_declined ||
  fail "the update was not declined for the package manager: $(api "$base/api/state" | field update_msg)"
! grep -q '"/download/' "$scratch/service/log" 2>/dev/null || fail "the update was downloaded"
[ "$(dpkg_in_root --verify quillnet)" = "" ] || fail "a packaged file changed"

post "$base/api/quit" >/dev/null || fail "/api/quit did not answer"
program_exited() { ! kill -0 "$program_pid" 2>/dev/null; }
wait_for 30 program_exited || fail "the program did not quit"
wait "$program_pid" || fail "the program exited with status $?"
program_pid=""

# ---------------------------------------------------------------- remove
t0=$(now_ms)
dpkg_in_root --purge quillnet >"$scratch/remove.log" 2>&1 ||
  { cat "$scratch/remove.log"; fail "dpkg could not remove the package"; }
echo "remove from the scratch root: $(( $(now_ms) - t0 )) ms"
left=$(find "$root" -mindepth 1 -not -path "$root/var" -not -path "$root/var/*")
[ -z "$left" ] || fail "left behind after removal: $left"
[ ! -e "$root/var/lib/dpkg/info/quillnet.list" ] || fail "dpkg still lists the package's files"
status=$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f '${db:Status-Status}' quillnet 2>/dev/null || true)
[ -z "$status" ] || [ "$status" = not-installed ] || fail "dpkg still knows the package: $status"
echo "PASS"
