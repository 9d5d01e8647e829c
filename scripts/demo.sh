#!/usr/bin/env bash
# Quillnet without a subscription: a local demo service hands out a profile of three
# servers, which are one local VPN server (Debian's v2ray), and Quillnet runs against them
# in a data folder of its own. Paste the printed token into the page and connect; the demo
# then fetches a page of its own through the tunnel every two seconds, so the traffic block
# counts real traffic. Ctrl-C ends everything the demo started; Quillnet takes back the
# system proxy on its way out, as it always does.
#
#   scripts/demo.sh           build what is missing (default preset), start, wait for Ctrl-C
#   scripts/demo.sh --check   the same, but connect through the API, check that traffic is
#                             counted, and stop (exit status 0 when all went well)
#
# Environment:
#   QUILLNET_DEMO_BUILD  a build folder that already holds the programs (quillnet and the
#                        test fixtures); nothing is installed or built then
#   QUILLNET_DEMO_DIR    the demo's folder (default: a new folder under /tmp, removed at the
#                        end); Quillnet's data folder is its data/quillnet
#   QUILLNET_V2RAY       the v2ray program (default /usr/bin/v2ray)
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
fixtures=$repo/tests/fixtures/demo
readonly PROXY_PORT=20808 CONTROL_PORT=20810 TOKEN=demo DEMO_HOST=demo.quillnet.test

check=0
case "${1:-}" in
  "") ;;
  --check) check=1 ;;
  *)
    sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
    exit 2
    ;;
esac

say() { printf '==> %s\n' "$*"; }
die() {
  printf 'demo: %s\n' "$*" >&2
  exit 1
}

v2ray=${QUILLNET_V2RAY:-/usr/bin/v2ray}
[ -x "$v2ray" ] || die "Debian's v2ray is needed as the demo's VPN server: sudo apt install v2ray (scripts/install-deps.sh installs it without starting its system service)"
for tool in python3 curl; do
  command -v "$tool" >/dev/null || die "$tool is needed: sudo apt install $tool"
done

# ---- the programs --------------------------------------------------------------------------

build=${QUILLNET_DEMO_BUILD:-}
if [ -z "$build" ]; then
  say "Checking the packages the build needs (any missing are installed now)"
  ./scripts/install-deps.sh
  say "Configuring the build in build/default"
  cmake --preset default >/dev/null
  say "Building Quillnet, the demo service and the v2ray wrapper (a few minutes the first time)"
  cmake --build --preset default --target quillnet quillnet-fake-service quillnet-v2ray-core
  build=build/default
fi
build=$(realpath "$build")
quillnet_bin=$build/src/quillnet
service_bin=$build/tests/fixtures/fake_service_program/quillnet-fake-service
core_bin=$build/tests/fixtures/v2ray_core/quillnet-v2ray-core
for f in "$quillnet_bin" "$service_bin" "$core_bin"; do
  [ -x "$f" ] || die "$f is missing: build it first (or leave QUILLNET_DEMO_BUILD unset)"
done

# Quillnet's core takes fixed local ports. The check (run by the tests, maybe beside other
# tests that connect) waits a while for them; a person is told at once.
ports_free() {
  local port
  for port in "$PROXY_PORT" "$CONTROL_PORT"; do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 1; fi
  done
}
for _ in $(seq $((check ? 120 : 1))); do
  ports_free && break
  ((check)) && sleep 1
done
ports_free || die "something already listens on 127.0.0.1:$PROXY_PORT or :$CONTROL_PORT (a Quillnet that is connected?): stop it first"

# ---- the demo's folder and what it started ---------------------------------------------------

if [ -n "${QUILLNET_DEMO_DIR:-}" ]; then
  demo=$QUILLNET_DEMO_DIR
  mkdir -p "$demo"
  remove_demo=0
else
  demo=$(mktemp -d /tmp/quillnet-demo.XXXXXX)
  remove_demo=1
fi
demo=$(realpath "$demo")

app_pid="" traffic_pid="" helpers=()
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  set +e  # whatever already ended, the rest is still ended and the folder removed
  [ -n "$traffic_pid" ] && kill "$traffic_pid" 2>/dev/null
  if [ -n "$app_pid" ] && kill -0 "$app_pid" 2>/dev/null; then
    say "Stopping Quillnet (it disconnects and gives the system proxy back)"
    kill -TERM "$app_pid" 2>/dev/null
  fi
  # Quillnet first, so that it still reaches its core and the service while it ends.
  [ -n "$app_pid" ] && { wait "$app_pid" 2>/dev/null || true; }
  for pid in "${helpers[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${helpers[@]}" $traffic_pid; do wait "$pid" 2>/dev/null || true; done
  if ((remove_demo)); then rm -rf "$demo"; fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# A loopback port that nobody listens on now.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# Waits up to 30 s for `command...` to succeed.
wait_for() {
  local what=$1
  shift
  for _ in $(seq 300); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  die "timed out waiting for $what"
}
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# The value at a path of keys in the JSON document on standard input ("traffic.up").
json_get() {
  python3 -c 'import json, sys
v = json.load(sys.stdin)
for k in sys.argv[1].split("."):
    v = v.get(k) if isinstance(v, dict) else None
print("" if v is None else json.dumps(v) if not isinstance(v, str) else v)' "$1"
}
fill() {
  sed -e "s/@PORT_1@/$port1/g; s/@PORT_2@/$port2/g; s/@PORT_3@/$port3/g" \
    -e "s/@WEB_PORT@/$web_port/g; s/@UUID@/$uuid/g; s/@EXPIRE_TS@/$(($(date +%s) + 30 * 86400))/g" "$1"
}

mkdir -p "$demo/www" "$demo/service" "$demo/app" "$demo/data" "$demo/config"
port1=$(free_port) port2=$(free_port) port3=$(free_port) web_port=$(free_port)
uuid=$(python3 -c 'import uuid; print(uuid.uuid4())')

# The destination: a small web server that only the VPN server can reach by the demo's name.
cp "$fixtures/www/index.html" "$demo/www/"
head -c 262144 /dev/urandom >"$demo/www/blob.bin"
python3 -m http.server --bind 127.0.0.1 --directory "$demo/www" "$web_port" >"$demo/www.log" 2>&1 &
helpers+=($!)

# The VPN server.
fill "$fixtures/server.json" >"$demo/server.json"
"$v2ray" -config "$demo/server.json" >"$demo/server.log" 2>&1 &
helpers+=($!)

# The demo service: the profile for the token, and a quiet answer to the rest.
fill "$fixtures/profile.json" >"$demo/service/profile.json"
cat >"$demo/service/replies.json" <<EOF
{"/api/app/config/$TOKEN": {"body_file": "profile.json"},
 "/api/app/ping": {"body": "{}"},
 "/generate_204": {"status": 204, "body": ""}}
EOF
"$service_bin" --replies "$demo/service/replies.json" --log "$demo/service/requests.log" \
  --port-file "$demo/service/port" >/dev/null 2>"$demo/service.log" &
helpers+=($!)

wait_for "the demo web server" listening "$web_port"
wait_for "the VPN server" listening "$port1"
wait_for "the demo service" test -s "$demo/service/port"
service="http://127.0.0.1:$(cat "$demo/service/port")"

# Quillnet's build settings, pointed at the demo service. No window in the check, nor on a
# machine without a desktop.
open_window=false
if ((!check)) && [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then open_window=true; fi
cat >"$demo/settings.json" <<EOF
{"endpoints": ["$service", "http://127.0.0.1:1", "http://127.0.0.1:2", "http://127.0.0.1:3",
               "http://127.0.0.1:4"],
 "code_host_api": "$service", "code_host_web": "$service",
 "probe_url": "$service/generate_204", "observatory_url": "$service/generate_204",
 "open_window": $open_window,
 "intervals_ms": {"update_first": 86400000, "update_every": 86400000, "traffic_sample": 1000}}
EOF

# Quillnet, with the v2ray wrapper beside it as its Xray core, in the demo's own data and
# configuration folders: the user's own Quillnet and start-at-log-in entry stay untouched.
ln -f "$quillnet_bin" "$demo/app/quillnet" 2>/dev/null || cp "$quillnet_bin" "$demo/app/quillnet"
ln -f "$core_bin" "$demo/app/xray" 2>/dev/null || cp "$core_bin" "$demo/app/xray"
data=$demo/data/quillnet
say "Starting Quillnet in $demo"
env -u http_proxy -u https_proxy -u all_proxy -u no_proxy \
  -u HTTP_PROXY -u HTTPS_PROXY -u ALL_PROXY -u NO_PROXY -u LOCALAPPDATA \
  XDG_DATA_HOME="$demo/data" XDG_CONFIG_HOME="$demo/config" \
  QUILLNET_SETTINGS="$demo/settings.json" QUILLNET_V2RAY="$v2ray" \
  "$demo/app/quillnet" >"$demo/quillnet.out" 2>"$demo/quillnet.log" &
app_pid=$!

page=""
serving() {
  kill -0 "$app_pid" 2>/dev/null || die "Quillnet ended: $(tail -5 "$demo/quillnet.log")"
  page=$(cat "$data/ui_url.txt" 2>/dev/null) || return 1
  [ -n "$page" ] && api GET /api/state >/dev/null
}
# A call of Quillnet's API with the run's key (and its request token for a change).
api() {
  local method=$1 path=$2 body=${3:-}
  local args=(-sSf --max-time 120 -H "X-Quillnet-Key: ${page#*/?k=}")
  if [ "$method" = POST ]; then
    args+=(-X POST -H "X-CSRF-Token: ${csrf:-}" -H "Content-Type: application/json" -d "$body")
  fi
  curl "${args[@]}" "${page%%/?k=*}$path"
}
wait_for "Quillnet to serve its page" serving
csrf=$(api GET /api/state | json_get csrf)
# The demo's servers are Xray servers (v2ray playing Xray).
[ "$(api POST /api/core '{"core":"xray"}' | json_get core)" = xray ] || die "could not choose the Xray core"

through_tunnel() {
  curl -sf --max-time 10 -x "http://127.0.0.1:$PROXY_PORT" "$@"
}

if ((check)); then
  say "Connecting with the token \"$TOKEN\""
  snap=$(api POST /api/connect "{\"token\":\"$TOKEN\",\"family_safe\":false,\"adblock\":false}")
  [ "$(json_get running <<<"$snap")" = true ] || die "not connected: $(json_get error <<<"$snap")"
  say "Connected through $(json_get active_core <<<"$snap"); fetching the demo page through the tunnel"
  # The core may take its port a moment after Quillnet calls it up (a busy machine).
  wait_for "the core to take 127.0.0.1:$PROXY_PORT" listening "$PROXY_PORT"
  through_tunnel "http://$DEMO_HOST/" | grep -q "Through the tunnel" ||
    die "the demo page did not come through the tunnel"
  through_tunnel -o /dev/null "http://$DEMO_HOST/blob.bin" || die "the demo file did not come through"
  # shellcheck disable=SC2317  # called through wait_for
  counted() {
    traffic=$(api GET /api/state | json_get traffic)
    python3 -c 'import json, sys; t = json.loads(sys.argv[1]); sys.exit(0 if t["alive"] and t["up"] > 0 and t["down"] > 0 else 1)' "$traffic"
  }
  wait_for "the traffic block to count the traffic" counted
  say "Traffic counted: $traffic"
  exit 0
fi

# Once connected, a little traffic through the tunnel every two seconds.
(
  while sleep 2; do
    if listening "$PROXY_PORT"; then
      through_tunnel -o /dev/null "http://$DEMO_HOST/" || true
      through_tunnel -o /dev/null "http://$DEMO_HOST/blob.bin" || true
    fi
  done
) &
traffic_pid=$!

cat <<EOF

Quillnet's demo is running.

  Page:   $page
  Token:  $TOKEN   (paste it into the page and press the connect button)

Once connected, the demo fetches http://$DEMO_HOST/ (a page and 256 KiB) through the
tunnel every two seconds: the traffic block counts it. To send some of your own:
  curl -x http://127.0.0.1:$PROXY_PORT http://$DEMO_HOST/
Quillnet's data folder for the demo: $data (your own is not touched).
Ctrl-C stops the demo and everything it started.
EOF
wait "$app_pid" || true
app_pid=""
say "Quillnet ended"
