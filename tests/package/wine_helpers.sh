# shellcheck shell=bash disable=SC2034 # the globals are the sourcing script's to read
# Shared by the Windows package tests (sourced, not run): a fresh Wine prefix of the
# test's own, the folders the per-user installer uses in it, the registry as "reg query"
# shows it, and the installed program started and asked over its control page.
#
# The sourcing script defines say() and die() first. Functions set these globals:
#   WINEPREFIX (exported), wine_s            wine_fresh_prefix
#   wine_home, instdir, win_instdir, shortcut, data, uninst_key, run_key, inet_key
#                                            wine_fresh_prefix
#   pid, url, key, state, csrf               program_start, program_wait_state
# wine_finish (the EXIT trap wine_fresh_prefix sets) ends the started program and the
# prefix's server; a script with more to clean up sets its own trap and calls it.

now_ms() { echo $(($(date +%s%N) / 1000000)); }
kib() { echo $(($(stat -c %s "$1") / 1024)); }
# Windows path of a file of this machine (Wine maps drive Z: to /).
winpath() { local p; p=$(realpath -m "$1"); printf 'Z:%s' "${p//\//\\}"; }

pid=""
url="" key="" state="" csrf=""

wine_finish() {
  [ -z "$pid" ] || kill "$pid" 2>/dev/null || true
  wineserver -k >/dev/null 2>&1 </dev/null || true
}

# Makes a fresh prefix in DIR (removed first) and starts it: a persistent server first,
# then the prefix's start-up, all with their output sent away (Wine's background services
# otherwise inherit and hold the caller's pipes open).
wine_fresh_prefix() {
  WINEPREFIX=$(realpath -m "$1")
  export WINEPREFIX
  export WINEDEBUG=-all WINEARCH=win64
  # No Mono or Gecko offers; and no menu entries on this machine for the shortcuts the
  # installer makes inside the prefix.
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  rm -rf "$WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  local t0=$SECONDS
  wineserver -p >/dev/null 2>&1 </dev/null
  trap wine_finish EXIT
  wineboot >/dev/null 2>&1 </dev/null || die "wineboot failed (WINEPREFIX=$WINEPREFIX)"
  wine_s=$((SECONDS - t0))

  local user
  user=$(id -un)
  wine_home=$WINEPREFIX/drive_c/users/$user
  instdir=$wine_home/AppData/Local/Programs/Quillnet
  win_instdir="C:\\users\\$user\\AppData\\Local\\Programs\\Quillnet"
  shortcut="$wine_home/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Quillnet.lnk"
  data=$wine_home/AppData/Local/Quillnet
  uninst_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Quillnet'
  run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
  inet_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings'
}

# Ends the prefix's server and removes the prefix (about 700 MB); for a passing run.
wine_remove_prefix() {
  trap - EXIT
  wine_finish
  wineserver -w >/dev/null 2>&1 </dev/null || true
  rm -rf "$WINEPREFIX"
}

# A registry value's data as "reg query" shows it (DWORDs as 0x...); fails when absent.
regval() {
  wine reg query "$1" /v "$2" 2>/dev/null </dev/null | tr -d '\r' |
    awk -v n="$2" '$1 == n { sub(/^[ \t]*[^ \t]+[ \t]+[^ \t]+[ \t]+/, ""); print; found = 1 }
                   END { exit !found }'
}
regkey_exists() { wine reg query "$1" >/dev/null 2>&1 </dev/null; }

# Polls the program's marker "ui_url.txt" ("http://127.0.0.1:PORT/?k=KEY", the address
# and the key every request presents) for up to SECONDS seconds until the server it names
# answers /api/state and `accept` (a command given the reply; default: any reply) takes
# it; sets url, key, state, csrf. Stops early when the process `pid` (if set) has ended.
# Fails when nothing answered in time.
program_wait_state() {
  local seconds=$1 accept=${2:-true} marker deadline
  deadline=$((SECONDS + seconds))
  state=""
  while [ "$SECONDS" -lt "$deadline" ]; do
    if [ -s "$data/ui_url.txt" ] && marker=$(cat "$data/ui_url.txt" 2>/dev/null); then
      url=${marker%%/\?k=*}
      key=${marker#*/\?k=}
      if state=$(curl -fsS --noproxy '*' -m 5 -H "X-Quillnet-Key: $key" "$url/api/state" 2>/dev/null) &&
        "$accept" "$state"; then
        csrf=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["csrf"])' "$state")
        return 0
      fi
      state=""
    fi
    if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then break; fi
    sleep 0.1
  done
  return 1
}

# Starts EXE (a Windows path) with the settings file SETTINGS and no proxy variables, its
# output in LOG, and waits up to 60 s for its page; sets pid, url, key, state, csrf.
program_start() {
  local exe=$1 settings=$2 log=$3
  env -u http_proxy -u https_proxy -u all_proxy -u HTTP_PROXY -u HTTPS_PROXY -u ALL_PROXY \
    QUILLNET_SETTINGS="$(winpath "$settings")" wine "$exe" >"$log" 2>&1 </dev/null &
  pid=$!
  if ! program_wait_state 60; then
    sed 's/^/  /' "$log" >&2
    die "the installed program ($(basename "$log" .log)) did not answer /api/state within 60 s; its output is above"
  fi
}

# POSTs BODY (default "{}") to PATH of the program last found; fails when it is refused.
program_post() {
  local body=${2:-'{}'}
  curl -fsS --noproxy '*' -m 10 -X POST -H "X-Quillnet-Key: $key" -H "X-CSRF-Token: $csrf" \
    -H 'Content-Type: application/json' --data "$body" "$url$1" >/dev/null
}

# Waits up to 30 s for the started program `pid` to end with status 0; WHAT says after
# what, for the failure.
program_wait_ended() {
  for _ in $(seq 300); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && die "the installed program still runs 30 s after $1"
  local status=0
  wait "$pid" || status=$?
  pid=""
  [ "$status" -eq 0 ] || die "the installed program exited with status $status after $1"
}
