#!/usr/bin/env bash
# Reports: the shared objects the program loads, the time from process start to the first
# 200 reply of /api/state (median of runs) next to the start-to-exit time of a program that
# does nothing but is linked the same way (bench/startup_baseline, built beside the
# benchmarks), resident memory after start (private and shared), and /api/state requests
# per second on loopback (wrk).
# Usage: bench/startup.sh [path/to/quillnet] [runs] [path/to/startup_baseline]
set -euo pipefail
bin=${1:-build/default/src/quillnet}
runs=${2:-10}
baseline=${3:-$(dirname "$bin")/../bench/startup_baseline}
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

# Files the loader maps: every line of ldd but the kernel's vDSO.
shared_objects() { ldd "$1" | grep -cv 'linux-vdso'; }
echo "shared objects loaded: $(shared_objects "$bin")"
if [ -x "$baseline" ]; then
  read -r median base cpu base_cpu < <(python3 "$(dirname "$0")/first_reply.py" "$bin" "$runs" "$baseline")
  ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
  echo "start to first 200 of /api/state: median ${median} us over $runs runs"
  echo "do-nothing program linked the same way ($(shared_objects "$baseline") shared objects), start to exit: median ${base} us"
  echo "ratio: $(ratio "$median" "$base")"
  echo "CPU time (all threads), program to its first reply / do-nothing program: ${cpu} us / ${base_cpu} us, ratio $(ratio "$cpu" "$base_cpu")"
else
  median=$(python3 "$(dirname "$0")/first_reply.py" "$bin" "$runs")
  echo "start to first 200 of /api/state: median ${median} us over $runs runs"
  echo "(no $baseline: build the target startup_baseline for the comparison)"
fi

start_once >/dev/null
pid=$(cat "$tmp/pid")
# "http://127.0.0.1:PORT/?k=KEY": the server's base, and the key every request presents.
marker_text=$(cat "$marker")
url=${marker_text%%/\?k=*}
key=${marker_text#*/\?k=}
sleep 0.5
echo "resident memory after start: $(awk '/VmRSS/ {print $2, $3}' /proc/$pid/status)"
# Private dirty pages are the program's own (heap, stacks, written data); private clean
# ones are file pages no other process maps (mostly its code); shared ones are mostly the
# libraries' code.
awk '/^(Private|Shared)_(Clean|Dirty):/ { kb[$1] += $2 }
  END { printf "  private dirty %d kB, private clean %d kB, shared %d kB\n", kb["Private_Dirty:"],
        kb["Private_Clean:"], kb["Shared_Clean:"] + kb["Shared_Dirty:"] }' /proc/$pid/smaps_rollup
if command -v wrk >/dev/null; then
  wrk -t2 -c16 -d5s -H "X-Quillnet-Key: $key" "$url/api/state" | awk '/Requests\/sec/ {print "/api/state requests per second:", $2} /Latency/ {print "latency avg/stdev/max:", $2, $3, $4}'
fi
