#!/usr/bin/env bash
# Start-up time of MurvekLauncher_linux.AppImage against the plain build of the same launcher,
# measured alternately in one run on a private Xvfb display: the first start (extraction into a
# fresh cache) and later starts (cache in place), each as exec -> window mapped and, where the
# build has the bench probe, exec -> DOMContentLoaded.
#   bench/appimage_start.sh [BUILD_DIR] [RUNS] [OTHER_IMAGE...]
# BUILD_DIR: configured with -DMURVEK_AUTOMATION=ON for the DOMContentLoaded probe; the
# `appimage` target is built there (packaging/deps.sh installs what it needs). Each OTHER_IMAGE,
# for example an earlier build's, has its first start measured in the same rounds, for a
# comparison on equal terms.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
runs=${2:-7}
others=()
for o in "${@:3}"; do others+=("$(realpath "$o")"); done
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMURVEK_AUTOMATION=ON >/dev/null
fi
cmake --build "$build" --target murvek-launcher appimage >/dev/null
plain=$build/murvek-launcher
image=$build/MurvekLauncher_linux.AppImage

work=$(mktemp -d)
exec {fd}<> <(:)
Xvfb -displayfd "$fd" -screen 0 1920x1080x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; rm -rf "$work"' EXIT
read -r -t 20 display <&"$fd"
export DISPLAY=":$display"
unset WAYLAND_DISPLAY

# one_run PROGRAM CACHE_DIR -> "window_ms dcl_ms" (dcl 0 without the probe)
one_run() {
  local prog=$1 cache=$2 log="$work/run.log"
  rm -rf "$work/data" && mkdir -p "$work/data"
  local t0 t_win=0
  t0=$(date +%s%N)
  MURVEK_BENCH_PROBE=1 XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$cache" "$prog" 2>"$log" \
    >/dev/null &
  local pid=$!
  for _ in $(seq 3000); do
    if ((t_win == 0)) && xdotool search --onlyvisible --name '^Murvek Launcher$' >/dev/null 2>&1; then
      t_win=$(date +%s%N)
    fi
    if ((t_win != 0)); then
      grep -q "bench dom-content-loaded" "$log" 2>/dev/null && break
      (($(date +%s%N) - t_win > 5000000000)) && break  # a build without the probe
    fi
    sleep 0.01
  done
  local dcl dcl_ms=0
  dcl=$(awk '/bench dom-content-loaded/ {print $3; exit}' "$log")
  [[ -n $dcl ]] && dcl_ms=$(((dcl - t0) / 1000000))
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  # the window must be gone before the next run looks for one
  for _ in $(seq 100); do
    xdotool search --onlyvisible --name '^Murvek Launcher$' >/dev/null 2>&1 || break
    sleep 0.05
  done
  echo "$(((t_win - t0) / 1000000)) $dcl_ms"
}

median() { sort -n | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

# The first start's extraction runs on several threads, so other work on the machine moves it
# more than the plain start: the figures say how loaded the machine was.
load() { cut -d' ' -f1-3 /proc/loadavg; }
load_before=$(load)
cache=$work/cache
one_run "$image" "$cache" >/dev/null  # fill the cache and the page cache once
one_run "$plain" "$cache" >/dev/null
for i in $(seq "$runs"); do
  one_run "$plain" "$cache" >>"$work/plain"
  one_run "$image" "$cache" >>"$work/later"
  rm -rf "$work/fresh"
  one_run "$image" "$work/fresh" >>"$work/first"
  for k in "${!others[@]}"; do
    rm -rf "$work/fresh"
    one_run "${others[$k]}" "$work/fresh" >>"$work/other$k"
  done
done

report() {  # report NAME FILE COLUMN
  local ref v
  ref=$(cut -d' ' -f"$3" "$work/plain" | median)
  v=$(cut -d' ' -f"$3" "$2" | median)
  awk -v n="$1" -v v="$v" -v r="$ref" 'BEGIN {printf "  %-34s %7.0f ms   %.2fx the plain build\n", n, v, (r > 0 ? v / r : 0)}'
}
echo "AppImage start-up, medians of $runs alternating runs ($(($(stat -c %s "$image") / 1048576)) MiB image)"
echo "load average (1, 5, 15 min) before: $load_before, after: $(load); $(nproc) processors"
for col in 1 2; do
  [[ $col == 1 ]] && echo "exec -> window mapped" || echo "exec -> DOMContentLoaded"
  if [[ $col == 2 ]] && [[ $(cut -d' ' -f2 "$work/plain" | median) == 0 ]]; then
    echo "  (no bench probe in this build)"
    continue
  fi
  printf "  %-34s %7.0f ms\n" "plain build (reference)" "$(cut -d' ' -f"$col" "$work/plain" | median)"
  report "AppImage, later starts" "$work/later" "$col"
  report "AppImage, first start (extraction)" "$work/first" "$col"
  for k in "${!others[@]}"; do
    report "$(basename "${others[$k]}"), first start" "$work/other$k" "$col"
  done
done
