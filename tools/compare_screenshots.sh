#!/usr/bin/env bash
# Compares the page screenshots of two commits pixel by pixel. Both pages are driven by the same
# (newer) tests in one build; only web/ is taken from the base, so a difference is the page's own.
# Usage: tools/compare_screenshots.sh [BASE [HEAD]]   (defaults: main and HEAD; KEEP=1 keeps the files)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
base=${1:-main}
head=${2:-HEAD}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/src"
git -C "$root" archive "$head" | tar -x -C "$work/src"
build="$work/build"
cmake -S "$work/src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMURVEK_AUTOMATION=ON \
  -DMURVEK_DOWNLOAD_BASE_URL=https://localhost:47491/downloads >/dev/null

exec {fd}<> <(:)
Xvfb -displayfd "$fd" -screen 0 1920x1080x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
trap 'kill $xvfb_pid 2>/dev/null || true; [[ -n ${KEEP:-} ]] || rm -rf "$work"' EXIT
[[ -z ${KEEP:-} ]] || echo "pictures and logs kept in $work"
read -r -t 20 display <&"$fd" || { echo "Xvfb did not start"; exit 1; }
export DISPLAY=":$display" MURVEK_STILL_SCREENSHOTS=1
unset WAYLAND_DISPLAY

# The screenshots of one web/ tree into $work/$1. Failing assertions do not stop the pictures.
shoot() {
  rm -rf "$work/src/web" "$build/screenshots"
  mkdir -p "$work/src/web"
  git -C "$root" archive "$2" web | tar -x -m -C "$work/src"  # -m: new times, so the build sees the change
  cmake --build "$build" -j6 --target murvek_host_tests >/dev/null
  "$build/tests/murvek_host_tests" --gtest_filter='Page*' >"$work/$1.log" 2>&1 || true
  mv "$build/screenshots" "$work/$1"
}
shoot before "$base"
shoot after "$head"

status=0
count=0
for a in "$work"/before/page_*.png; do
  name=$(basename "$a")
  b="$work/after/$name"
  count=$((count + 1))
  if [[ ! -f $b ]]; then
    echo "$name: missing after"
    status=1
    continue
  fi
  diff=$(compare -metric AE "$a" "$b" null: 2>&1 || true)
  echo "$name: $diff pixels differ"
  [[ $diff == 0 ]] || status=1
done
for b in "$work"/after/page_*.png; do
  [[ -f "$work/before/$(basename "$b")" ]] || { echo "$(basename "$b"): missing before"; status=1; }
done
echo "$count screenshots compared ($base against $head)"
exit $status
