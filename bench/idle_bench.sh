#!/usr/bin/env bash
# Idle cost of the launcher against a bare WebKitGTK window showing the same page, on a private
# Xvfb display, in one run: CPU of the whole process tree (UI, web and network processes) while
# the window is the active one, while another window is active, and while it is unmapped (as
# when minimised), and total PSS.
#   bench/idle_bench.sh [BUILD_DIR] [ROUNDS]
# BUILD_DIR must be configured with -DMURVEK_AUTOMATION=ON (the start-up probe is compiled only
# there). Both programs show the page with the game not installed ("INSTALLIEREN" for the
# launcher). Each round measures the bare window, then the launcher; medians over the rounds.
# Other work on the machine shows up in the figures: the load average is printed with them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
rounds=${2:-2}
settle=${SETTLE_S:-4}
window_s=${MEASURE_S:-10}
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMURVEK_AUTOMATION=ON \
    -DMURVEK_DOWNLOAD_BASE_URL=https://127.0.0.1:47492/downloads >/dev/null
fi
cmake --build "$build" --target murvek-launcher murvek_bench_bare_window >/dev/null

work=$(mktemp -d)
exec {fd}<> <(:)
Xvfb -displayfd "$fd" -screen 0 1920x1080x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb=$!
other=
trap 'kill $xvfb $other 2>/dev/null; rm -rf "$work"' EXIT
read -r -t 20 display <&"$fd"
export DISPLAY=":$display"
unset WAYLAND_DISPLAY

# Another window to make active: the windows under test then lose the input focus.
xev -geometry 200x100+0+0 -name "Other Window" >/dev/null 2>&1 &
other=$!
other_wid=
for _ in $(seq 1 100); do
  other_wid=$(xdotool search --onlyvisible --name "^Other Window$" 2>/dev/null | head -1) && [[ -n "$other_wid" ]] && break
  sleep 0.05
done
[[ -n "$other_wid" ]] || { echo "the other window did not appear" >&2; exit 1; }

hz=$(getconf CLK_TCK)

source "$root/bench/process_tree.sh"

cpu_percent() {  # CPU of the tree over the measuring window, in % of one core
  local pid=$1 a b
  a=$(ticks "$pid")
  sleep "$window_s"
  b=$(ticks "$pid")
  echo $(( (b - a) * 100 * 100 / (hz * window_s) ))  # hundredths of a per cent
}

# one_run PROGRAM TITLE -> "focused unfocused unmapped pss_kib" (CPU in hundredths of %)
one_run() {
  local prog=$1 title=$2 log="$work/run.log"
  rm -rf "$work/data" && mkdir -p "$work/data"
  MURVEK_BENCH_PROBE=1 XDG_DATA_HOME="$work/data" "$prog" 2>"$log" >/dev/null &
  local pid=$!
  local want="first-state"
  [[ "$prog" == *bare_window ]] && want="dom-content-loaded"
  for _ in $(seq 1 400); do grep -q "bench $want" "$log" 2>/dev/null && break; sleep 0.05; done
  local wid
  wid=$(xdotool search --onlyvisible --pid "$pid" --name "^$title\$" | head -1)
  xdotool windowfocus --sync "$wid"
  sleep "$settle"
  local focused unfocused unmapped pss
  focused=$(cpu_percent "$pid")
  pss=$(pss_kib "$pid")
  xdotool windowfocus --sync "$other_wid"
  sleep 1
  unfocused=$(cpu_percent "$pid")
  xdotool windowunmap --sync "$wid"
  sleep 1
  unmapped=$(cpu_percent "$pid")
  stop_tree "$pid"
  echo "$focused $unfocused $unmapped $pss"
}

: >"$work/launcher" && : >"$work/bare"
for i in $(seq 1 "$rounds"); do
  one_run "$build/bench/murvek_bench_bare_window" "Bare Window" >>"$work/bare"
  one_run "$build/murvek-launcher" "Murvek Launcher" >>"$work/launcher"
done

python3 - "$work/launcher" "$work/bare" "$window_s" "$settle" <<'PY'
import os, statistics, sys
def load(p):
    rows = [list(map(int, l.split())) for l in open(p) if l.strip()]
    return [[r[i] / 100 for r in rows] for i in range(3)] + [[r[3] / 1024 for r in rows]]
l = load(sys.argv[1]); b = load(sys.argv[2])
m = statistics.median
def ratio(x, y):
    return f"{x / y:.3f}" if y > 0 else "n/a"
print(f"rounds: {len(l[0])}, alternating; CPU of the process tree over {sys.argv[3]} s after "
      f"{sys.argv[4]} s of settling, % of one core; load average {os.getloadavg()[0]:.1f} "
      f"on {os.cpu_count()} cores")
for i, what in enumerate(["active window", "another window active", "unmapped (minimised)"]):
    print(f"{what:<24} launcher {m(l[i]):7.1f} %   bare {m(b[i]):7.1f} %   ratio {ratio(m(l[i]), m(b[i]))}")
print(f"{'total PSS':<24} launcher {m(l[3]):7.1f} MiB bare {m(b[3]):7.1f} MiB ratio {ratio(m(l[3]), m(b[3]))}")
print("launcher runs:", "; ".join(f"{a:.1f}/{c:.1f}/{d:.1f} %" for a, c, d in zip(*l[:3])))
print("bare runs:    ", "; ".join(f"{a:.1f}/{c:.1f}/{d:.1f} %" for a, c, d in zip(*b[:3])))
PY
