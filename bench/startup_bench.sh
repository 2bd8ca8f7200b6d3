#!/usr/bin/env bash
# Start-up time and memory of the launcher against a bare WebKitGTK window showing the same page,
# measured alternately in one run on a private Xvfb display.
#   bench/startup_bench.sh [BUILD_DIR] [RUNS]
# BUILD_DIR must be configured with -DMURVEK_AUTOMATION=ON (the probe is compiled only there).
# Prints medians of exec -> DOMContentLoaded (and -> the page's first state for the launcher) and
# total PSS of the UI, web and network processes, and the ratios launcher / bare.
# When BUILD_DIR's download URL is https://127.0.0.1:<port>/downloads (a fresh BUILD_DIR is
# configured so), the launcher's real commands talk to the local download server, and a second
# launcher case starts with the game installed: its first state waits for the update check.
# The whole set is then measured once per server delay in DELAYS (default "0 150": the server
# holds each answer's first byte that many ms, as a server far from the player would).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
runs=${2:-9}
read -r -a delays <<<"${DELAYS:-0 150}"
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMURVEK_AUTOMATION=ON \
    -DMURVEK_DOWNLOAD_BASE_URL=https://127.0.0.1:47492/downloads >/dev/null
fi
base_url=$(sed -n 's/^MURVEK_DOWNLOAD_BASE_URL:STRING=//p' "$build/CMakeCache.txt")
port=$(sed -n 's#^https://\(localhost\|127\.0\.0\.1\):\([0-9]*\)/downloads$#\2#p' <<<"$base_url")
targets=(murvek-launcher murvek_bench_bare_window)
[[ -n "$port" ]] && targets+=(murvek_download_server murvek_demo_zip)
cmake --build "$build" --target "${targets[@]}" >/dev/null

work=$(mktemp -d)
exec {fd}<> <(:)
Xvfb -displayfd "$fd" -screen 0 1920x1080x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb=$!
server=
trap 'kill $xvfb $server 2>/dev/null; rm -rf "$work"' EXIT
read -r -t 20 display <&"$fd"
export DISPLAY=":$display"
unset WAYLAND_DISPLAY

# The local download server, serving the launcher's own version: no self-update starts.
start_server() {  # DELAY_MS
  "$build/tools/murvek_download_server" --root "$work/served" --port "$port" \
    --cert-dir "$work/certs" --first-byte-delay "$1" >"$work/server.log" 2>&1 &
  server=$!
  for _ in $(seq 1 100); do grep -q "clients must trust" "$work/server.log" && break; sleep 0.05; done
  grep -q "clients must trust" "$work/server.log" || { cat "$work/server.log"; exit 1; }
}
stop_server() {
  [[ -n "$server" ]] || return 0
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  server=
}
if [[ -n "$port" ]]; then
  own_version=$(sed -n 's/^MURVEK_LAUNCHER_VERSION:STRING=//p' "$build/CMakeCache.txt")
  mkdir -p "$work/served" "$work/game"
  cp "$build/demo/MurvekLite_linux.zip" "$work/served/"
  cp "$build/murvek-launcher" "$work/served/MurvekLauncher_linux.AppImage"
  echo 0.1.0 >"$work/served/version.txt"
  echo "$own_version" >"$work/served/launcher-version.txt"
  touch "$work/game/MurvekLite.x86_64"
  export SSL_CERT_FILE="$work/certs/ca.pem"
  unset SSL_CERT_DIR
else
  delays=(0)  # the build's own server: its delay is whatever it is
fi

source "$root/bench/process_tree.sh"

# one_run PROGRAM WAIT_FOR [installed] -> "dcl_ms state_ms pss_kib"
one_run() {
  local prog=$1 want=$2 log="$work/run.log"
  rm -rf "$work/data" && mkdir -p "$work/data"
  if [[ "${3:-}" == installed ]]; then
    mkdir -p "$work/data/example.korrin-games.murvek-launcher"
    printf '{\n  "install_path": "%s",\n  "installed_version": "0.1.0"\n}' "$work/game" \
      >"$work/data/example.korrin-games.murvek-launcher/settings.json"
  fi
  local t0
  t0=$(date +%s%N)
  MURVEK_BENCH_PROBE=1 XDG_DATA_HOME="$work/data" "$prog" 2>"$log" >/dev/null &
  local pid=$!
  for _ in $(seq 1 400); do grep -q "bench $want" "$log" 2>/dev/null && break; sleep 0.05; done
  sleep 2  # let the processes settle before reading memory
  local pss dcl state
  pss=$(pss_kib "$pid")
  dcl=$(awk '/bench dom-content-loaded/ {print $3; exit}' "$log")
  state=$(awk '/bench first-state/ {print $3; exit}' "$log")
  stop_tree "$pid"
  echo "$(( (${dcl:-0} - t0) / 1000 )) $(( (${state:-$t0} - t0) / 1000 )) $pss"
}

# One block of alternating runs per server delay; the bare window talks to no server, but it is
# measured in every block so that each ratio compares runs made side by side.
for delay in "${delays[@]}"; do
  [[ -n "$port" ]] && start_server "$delay"
  : >"$work/launcher-$delay" && : >"$work/bare-$delay" && : >"$work/installed-$delay"
  for i in $(seq 1 "$runs"); do
    one_run "$build/bench/murvek_bench_bare_window" dom-content-loaded >>"$work/bare-$delay"
    one_run "$build/murvek-launcher" first-state >>"$work/launcher-$delay"
    [[ -n "$port" ]] && one_run "$build/murvek-launcher" first-state installed >>"$work/installed-$delay"
  done
  stop_server
done

python3 - "$work" "${port:-}" "${delays[@]}" <<'PY'
import os, statistics, sys
work, port, delays = sys.argv[1], sys.argv[2], sys.argv[3:]
def load(p):
    rows = [list(map(int, l.split())) for l in open(p) if l.strip()]
    return [r[0] / 1000 for r in rows], [r[1] / 1000 for r in rows], [r[2] / 1024 for r in rows]
m = statistics.median
where = f"local download server on port {port}" if port else "the build's download URL"
summary = []
for d in delays:
    l_dcl, l_state, l_pss = load(f"{work}/launcher-{d}")
    b_dcl, _, b_pss = load(f"{work}/bare-{d}")
    print(f"server delay {d} ms -- runs: {len(l_dcl)} each, alternating; commands against {where}; "
          f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    print(f"exec -> DOMContentLoaded   launcher {m(l_dcl):7.1f} ms   bare {m(b_dcl):7.1f} ms   ratio {m(l_dcl)/m(b_dcl):.3f}")
    print(f"exec -> first page state   launcher {m(l_state):7.1f} ms   (not installed: INSTALLIEREN)"
          f"   ratio to bare DOMContentLoaded {m(l_state)/m(b_dcl):.3f}")
    print(f"total PSS (UI+web+network) launcher {m(l_pss):7.1f} MiB  bare {m(b_pss):7.1f} MiB  ratio {m(l_pss)/m(b_pss):.3f}")
    row = [d, m(l_state) / m(b_dcl)]
    if port:
        i_dcl, i_state, i_pss = load(f"{work}/installed-{d}")
        print(f"installed game: exec -> first page state {m(i_state):7.1f} ms (SPIELEN after the update check over HTTPS)"
              f"   ratio to bare DOMContentLoaded {m(i_state)/m(b_dcl):.3f}")
        print(f"installed game: total PSS {m(i_pss):7.1f} MiB   ratio {m(i_pss)/m(b_pss):.3f}")
        row.append(m(i_state) / m(b_dcl))
    summary.append(row)
    print()
print("first state as a ratio to the bare window's DOMContentLoaded")
print("server delay   not installed   installed")
for row in summary:
    installed = f"{row[2]:9.3f}" if len(row) > 2 else "        -"
    print(f"{row[0]:>9} ms   {row[1]:13.3f}   {installed}")
PY
