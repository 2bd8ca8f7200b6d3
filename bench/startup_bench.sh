#!/usr/bin/env bash
# Start-up time and memory of the launcher against a bare WebKitGTK window showing the same page,
# measured alternately in one run on a private Xvfb display.
#   bench/startup_bench.sh [BUILD_DIR] [RUNS]
# BUILD_DIR must be configured with -DMURVEK_AUTOMATION=ON (the probe is compiled only there).
# Prints medians of exec -> DOMContentLoaded (and -> the page's first state for the launcher) and
# total PSS of the UI, web and network processes, and the ratios launcher / bare.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
runs=${2:-9}
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMURVEK_AUTOMATION=ON >/dev/null
fi
cmake --build "$build" --target murvek-launcher murvek_bench_bare_window >/dev/null

work=$(mktemp -d)
exec {fd}<> <(:)
Xvfb -displayfd "$fd" -screen 0 1920x1080x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; rm -rf "$work"' EXIT
read -r -t 20 display <&"$fd"
export DISPLAY=":$display"
unset WAYLAND_DISPLAY

tree_pids() {  # a process and all its descendants
  local p=$1
  echo "$p"
  for c in $(pgrep -P "$p" || true); do tree_pids "$c"; done
}

pss_kib() {
  local total=0 v
  for p in $(tree_pids "$1"); do
    v=$(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0)
    total=$((total + ${v:-0}))
  done
  echo "$total"
}

# one_run PROGRAM WAIT_FOR -> "dcl_ms state_ms pss_kib"
one_run() {
  local prog=$1 want=$2 log="$work/run.log"
  rm -rf "$work/data" && mkdir -p "$work/data"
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
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  echo "$(( (${dcl:-0} - t0) / 1000 )) $(( (${state:-$t0} - t0) / 1000 )) $pss"
}

: >"$work/launcher" && : >"$work/bare"
for i in $(seq 1 "$runs"); do
  one_run "$build/bench/murvek_bench_bare_window" dom-content-loaded >>"$work/bare"
  one_run "$build/murvek-launcher" first-state >>"$work/launcher"
done

python3 - "$work/launcher" "$work/bare" <<'PY'
import statistics, sys
def load(p):
    rows = [list(map(int, l.split())) for l in open(p) if l.strip()]
    return [r[0] / 1000 for r in rows], [r[1] / 1000 for r in rows], [r[2] / 1024 for r in rows]
l_dcl, l_state, l_pss = load(sys.argv[1])
b_dcl, _, b_pss = load(sys.argv[2])
m = statistics.median
print(f"runs: {len(l_dcl)} each, alternating")
print(f"exec -> DOMContentLoaded   launcher {m(l_dcl):7.1f} ms   bare {m(b_dcl):7.1f} ms   ratio {m(l_dcl)/m(b_dcl):.3f}")
print(f"exec -> first page state   launcher {m(l_state):7.1f} ms")
print(f"total PSS (UI+web+network) launcher {m(l_pss):7.1f} MiB  bare {m(b_pss):7.1f} MiB  ratio {m(l_pss)/m(b_pss):.3f}")
PY
