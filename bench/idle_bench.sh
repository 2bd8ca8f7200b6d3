#!/usr/bin/env bash
# Idle cost of the launcher against a bare WebKitGTK window showing the same page, on a private
# Xvfb display, in one run: CPU of the whole process tree (UI, web and network processes) while
# the window is the active one, while another window is active, and while it is unmapped (as
# when minimised), and total PSS. Then the same two programs under Wayland (Debian's weston with
# its X11 backend inside the same Xvfb, pixman renderer; weston makes the new window the active
# one): CPU while active and PSS, against the X11 figures.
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

# one_wayland_run PROGRAM -> "focused pss_kib" (CPU in hundredths of %)
one_wayland_run() {
  local prog=$1 log="$work/run.log"
  rm -rf "$work/data" && mkdir -p "$work/data"
  env -u DISPLAY WAYLAND_DISPLAY="$wl_socket" XDG_RUNTIME_DIR="$wl_runtime" GDK_BACKEND=wayland \
    MURVEK_BENCH_PROBE=1 XDG_DATA_HOME="$work/data" "$prog" 2>"$log" >/dev/null &
  local pid=$!
  local want="first-state"
  [[ "$prog" == *bare_window ]] && want="dom-content-loaded"
  for _ in $(seq 1 400); do grep -q "bench $want" "$log" 2>/dev/null && break; sleep 0.05; done
  sleep "$settle"
  local focused pss
  focused=$(cpu_percent "$pid")
  pss=$(pss_kib "$pid")
  stop_tree "$pid"
  echo "$focused $pss"
}

: >"$work/launcher" && : >"$work/bare"
for i in $(seq 1 "$rounds"); do
  one_run "$build/bench/murvek_bench_bare_window" "Bare Window" >>"$work/bare"
  one_run "$build/murvek-launcher" "Murvek Launcher" >>"$work/launcher"
done

wl_runtime="$work/wayland"
wl_socket=murvek-bench-$$
mkdir -m 700 "$wl_runtime"
XDG_RUNTIME_DIR=$wl_runtime weston --backend=x11-backend.so --use-pixman --width=1280 \
  --height=800 --socket="$wl_socket" --idle-time=0 --log="$work/weston.log" </dev/null \
  >/dev/null 2>&1 &
weston=$!
trap 'kill $xvfb $other $weston 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do [[ -S $wl_runtime/$wl_socket ]] && break; sleep 0.1; done
[[ -S $wl_runtime/$wl_socket ]] || { echo "weston did not start" >&2; cat "$work/weston.log" >&2; exit 1; }
: >"$work/wl-launcher" && : >"$work/wl-bare"
for i in $(seq 1 "$rounds"); do
  one_wayland_run "$build/bench/murvek_bench_bare_window" >>"$work/wl-bare"
  one_wayland_run "$build/murvek-launcher" >>"$work/wl-launcher"
done

python3 - "$work/launcher" "$work/bare" "$window_s" "$settle" "$work/wl-launcher" "$work/wl-bare" <<'PY'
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
def load_wl(p):
    rows = [list(map(int, l.split())) for l in open(p) if l.strip()]
    return [r[0] / 100 for r in rows], [r[1] / 1024 for r in rows]
wl, wl_pss = load_wl(sys.argv[5]); wb, wb_pss = load_wl(sys.argv[6])
print("Wayland (weston, pixman):")
print(f"{'active window':<24} launcher {m(wl):7.1f} %   bare {m(wb):7.1f} %   ratio {ratio(m(wl), m(wb))}")
print(f"{'total PSS':<24} launcher {m(wl_pss):7.1f} MiB bare {m(wb_pss):7.1f} MiB ratio {ratio(m(wl_pss), m(wb_pss))}")
print(f"{'Wayland against X11':<24} launcher active {ratio(m(wl), m(l[0]))}   bare active {ratio(m(wb), m(b[0]))}")
print("Wayland launcher runs:", "; ".join(f"{a:.1f} %" for a in wl), "  bare:", "; ".join(f"{a:.1f} %" for a in wb))
PY
