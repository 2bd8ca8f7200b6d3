#!/bin/bash
# Far link: the launcher's download step against curl through a delaying, lossy link between two
# network namespaces of our own (a vde_switch hub and a wirefilter in between), the project's
# download server on one side, same file, same run. Prints time per round trip and loss, their
# ratio, the launcher's peak memory and the most connections the server saw, and the launcher's
# time and memory as a single stream (ONE_CONNECTION=1) beside them; then a mirror row:
# two servers, the primary killed once 30 % of the file has arrived.
# Needs root. Usage: bench/far_link_bench.sh [size=300M]
set -euo pipefail

SIZE=${1:-300M}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BENCH_BUILD_DIR:-$ROOT/build-bench}
TAG="mvfar$$"
NS_S="${TAG}s" NS_C="${TAG}c"
SERVER_IP=10.203.0.1 CLIENT_IP=10.203.0.2
PORT=8443 MIRROR_PORT=8444
WORK=$(mktemp -d /tmp/murvek-far-link-XXXXXX)
LINK_PIDS=() SERVER_PIDS=()

stop_pids() {
  local pid
  for pid in "$@"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
stop_link() {
  local pid
  # wirefilter runs under its own session: its process group ends with it.
  for pid in "${LINK_PIDS[@]}"; do kill -- "-$pid" 2>/dev/null || kill "$pid" 2>/dev/null || true; done
  LINK_PIDS=()
  sleep 0.2
}
stop_servers() {
  stop_pids "${SERVER_PIDS[@]}"
  SERVER_PIDS=()
}
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  # A run that failed shows what the servers and the link said.
  if [ "$rc" != 0 ] && [ -d "$WORK/logs" ]; then tail -n 5 "$WORK"/logs/*.log >&2 || true; fi
  stop_servers
  stop_link
  ip netns del "$NS_S" 2>/dev/null || true
  ip netns del "$NS_C" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

[ "$(id -u)" = 0 ] || { echo "far_link_bench: needs root (network namespaces)" >&2; exit 2; }
command -v wirefilter >/dev/null || apt-get install -y vde2 >/dev/null

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMURVEK_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j4 --target murvek_bench_download murvek_download_server >/dev/null
DRIVER="$BUILD/bench/murvek_bench_download"
SERVER="$BUILD/tools/murvek_download_server"

mkdir -p "$WORK/www" "$WORK/certs" "$WORK/out" "$WORK/logs"
head -c "$SIZE" /dev/urandom > "$WORK/www/MurvekLite_linux.zip"
BYTES=$(stat -c %s "$WORK/www/MurvekLite_linux.zip")
SHA256=$(sha256sum "$WORK/www/MurvekLite_linux.zip" | cut -d' ' -f1)

# One tap in each namespace; the hub on the server's, the filter on the client's.
ip netns add "$NS_S"
ip netns add "$NS_C"
for pair in "$NS_S tapS $SERVER_IP" "$NS_C tapC $CLIENT_IP"; do
  set -- $pair
  ip netns exec "$1" ip link set lo up
  ip netns exec "$1" ip tuntap add "$2" mode tap
  ip netns exec "$1" ip addr add "$3/24" dev "$2"
  ip netns exec "$1" ip link set "$2" up
done

# A fresh link with each direction delayed ONE_WAY_MS and losing LOSS %.
start_link() {
  local one_way=$1 loss=$2 dir="$WORK/switch-$1-$2"
  stop_link
  rm -rf "$dir"
  # Both read stdin as a console and end at its end, so each gets a pipe that stays open.
  ip netns exec "$NS_S" setsid -f sh -c \
    'echo $$ > "$1"; sleep infinity | vde_switch --hub --tap tapS --sock "$2"' \
    sh "$WORK/switch.pid" "$dir" </dev/null >"$WORK/logs/switch.log" 2>&1
  for _ in $(seq 100); do [ -S "$dir/ctl" ] && break; sleep 0.05; done
  LINK_PIDS+=("$(cat "$WORK/switch.pid")")
  local args=(-v "$dir:tap://tapC")
  [ "$one_way" != 0 ] && args+=(-d "$one_way")
  [ "$loss" != 0 ] && args+=(-l "$loss")
  ip netns exec "$NS_C" setsid -f sh -c 'echo $$ > "$1"; shift; sleep infinity | wirefilter "$@"' \
    sh "$WORK/filter.pid" "${args[@]}" </dev/null >"$WORK/logs/filter.log" 2>&1
  for _ in $(seq 100); do [ -s "$WORK/filter.pid" ] && break; sleep 0.05; done
  LINK_PIDS+=("$(cat "$WORK/filter.pid")")
  rm -f "$WORK/filter.pid" "$WORK/switch.pid"
}

start_server() {
  ip netns exec "$NS_S" "$SERVER" --root "$WORK/www" --port "$1" --listen "$SERVER_IP" \
    --cert-dir "$WORK/certs" --stats --keep-alive >"$WORK/logs/server-$1.log" 2>&1 &
  SERVER_PIDS+=($!)
  for _ in $(seq 100); do
    grep -q listening "$WORK/logs/server-$1.log" && [ -n "$(peak "$1")" ] && return 0
    sleep 0.1
  done
  echo "far_link_bench: the server on port $1 cannot be reached over the link" >&2
  return 1
}

url() { echo "https://$SERVER_IP:$1/downloads/MurvekLite_linux.zip"; }
# On a lossy link one probe may lose its handshake: a few tries before giving up.
peak() {
  local stats
  for _ in 1 2 3; do
    stats=$(ip netns exec "$NS_C" curl -s -m 5 --noproxy '*' --cacert "$WORK/certs/ca.pem" \
      "https://$SERVER_IP:$1/stats") && break
  done
  awk '/peak_connections/ {print $2}' <<<"${stats:-}"
}
in_client() { ip netns exec "$NS_C" env -u http_proxy -u https_proxy -u HTTPS_PROXY -u ALL_PROXY "$@"; }
# A TCP connect takes one round trip.
rtt() {
  in_client curl -s --noproxy '*' --cacert "$WORK/certs/ca.pem" -o /dev/null \
    -w '%{time_connect}' "https://$SERVER_IP:$PORT/stats" | awk '{printf "%.0f", $1 * 1000}'
}
curl_time() {
  in_client curl -s --noproxy '*' --cacert "$WORK/certs/ca.pem" -o /dev/null -w '%{time_total}' "$(url $PORT)"
}
# "<seconds> <bytes> <max RSS KiB>"
launcher() {
  rm -f "$WORK/out/a.zip"
  in_client SSL_CERT_FILE="$WORK/certs/ca.pem" "$DRIVER" "$(url $PORT)" "$WORK/out/a.zip" \
    "$BYTES" "$SHA256" "$@"
}

printf '%-22s %8s %10s %10s %7s %9s %6s %9s %9s\n' link rtt_ms curl_s launcher_s ratio rss_MiB \
  conns single_s 1_rss_MiB
# One-way delay in ms and loss in %, per row; FAR_LINK_ROWS="25 0" for fewer.
IFS=, read -r -a ROWS <<<"${FAR_LINK_ROWS:-0 0,25 0,75 0,0 1,25 1,75 1}"
for row in "${ROWS[@]}"; do
  set -- $row
  start_link "$1" "$2"
  start_server $PORT
  measured=$(rtt)
  c=$(curl_time)
  stop_servers
  start_server $PORT
  read -r l _ rss < <(launcher)
  conns=$(peak $PORT)
  read -r one _ one_rss < <(ONE_CONNECTION=1 launcher)
  stop_servers
  printf '%-22s %8s %10.2f %10.2f %7.2f %9d %6s %9.2f %9d\n' "$((2 * $1)) ms RTT, $2 % loss" \
    "$measured" "$c" "$l" "$(awk -v a="$l" -v b="$c" 'BEGIN {print a / b}')" "$((rss / 1024))" \
    "$conns" "$one" "$((one_rss / 1024))"
done

# Mirror row at 50 ms: primary and mirror both alive, then the primary killed at 30 %.
start_link 25 0
start_server $PORT
start_server $MIRROR_PORT
read -r both _ _ < <(launcher "$(url $MIRROR_PORT)")
stop_servers
start_server $PORT
primary=${SERVER_PIDS[0]}
start_server $MIRROR_PORT
rm -f "$WORK/out/a.zip"
(
  while [ "$(stat -c %s "$WORK/out/a.zip" 2>/dev/null || echo 0)" -lt $((BYTES * 3 / 10)) ]; do
    sleep 0.05
  done
  kill "$primary"
) &
watcher=$!
read -r killed _ _ < <(launcher "$(url $MIRROR_PORT)")
stop_pids "$watcher"
stop_servers
printf '%-22s %8s %10s %10.2f %7s\n' "mirror, 50 ms: both" "" "" "$both" ""
printf '%-22s %8s %10s %10.2f %+7.2f\n' "primary killed at 30%" "" "" "$killed" \
  "$(awk -v a="$killed" -v b="$both" 'BEGIN {print a - b}')"
