#!/usr/bin/env bash
# Reports: time from process start to the first 200 reply of /api/state (median of runs),
# resident memory after start, and /api/state requests per second on loopback (wrk).
# Usage: bench/startup.sh [path/to/quillnet] [runs]
set -euo pipefail
bin=${1:-build/default/src/quillnet}
runs=${2:-10}
tmp=$(mktemp -d)
cleanup() {
  [ -f "$tmp/pid" ] && kill "$(cat "$tmp/pid")" 2>/dev/null
  sleep 0.2
  rm -rf "$tmp"
}
trap cleanup EXIT
export XDG_DATA_HOME=$tmp LOCALAPPDATA= QUILLNET_SETTINGS=$tmp/settings.json
echo '{"open_window": false}' >"$tmp/settings.json"
marker=$tmp/quillnet/ui_url.txt

start_once() {
  rm -f "$marker"
  local t0 t1 marker_text
  t0=$(date +%s%N)
  "$bin" >/dev/null 2>&1 &
  echo $! >"$tmp/pid"
  while :; do
    if [ -s "$marker" ]; then
      marker_text=$(cat "$marker")
      if [ "$(curl -s -o /dev/null -w '%{http_code}' -H "X-Quillnet-Key: ${marker_text#*/\?k=}" \
        "${marker_text%%/\?k=*}/api/state")" = 200 ]; then break; fi
    fi
  done
  t1=$(date +%s%N)
  echo $(((t1 - t0) / 1000))
}

median=$(python3 "$(dirname "$0")/first_reply.py" "$bin" "$runs")
echo "start to first 200 of /api/state: median ${median} us over $runs runs"

start_once >/dev/null
pid=$(cat "$tmp/pid")
# "http://127.0.0.1:PORT/?k=KEY": the server's base, and the key every request presents.
marker_text=$(cat "$marker")
url=${marker_text%%/\?k=*}
key=${marker_text#*/\?k=}
sleep 0.5
echo "resident memory after start: $(awk '/VmRSS/ {print $2, $3}' /proc/$pid/status)"
if command -v wrk >/dev/null; then
  wrk -t2 -c16 -d5s -H "X-Quillnet-Key: $key" "$url/api/state" | awk '/Requests\/sec/ {print "/api/state requests per second:", $2} /Latency/ {print "latency avg/stdev/max:", $2, $3, $4}'
fi
