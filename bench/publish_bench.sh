#!/usr/bin/env bash
# Which compression murvek-publish should write: for a game-like build folder, the archive size,
# the time to pack it, and the time extract_archive (the launcher's unpacker) takes, per method
# and level, against deflate level 6 measured in the same run (warm page cache for all).
# Usage: bench/publish_bench.sh [build-dir] [work-dir]   (RUNS=5 SIZE_MB=250 to change)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build-bench}
work=${2:-$(mktemp -d "${TMPDIR:-/tmp}/murvek-publish-bench.XXXXXX")}
runs=${RUNS:-5}
mb=${SIZE_MB:-250}
variants=${VARIANTS:-"deflate:6 deflate:9 zstd:3 zstd:19"}

if [[ ! -f $build/CMakeCache.txt ]]; then
  cmake -S "$here/.." -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMURVEK_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target murvek_bench_unpack murvek-publish >/dev/null
driver=$build/bench/murvek_bench_unpack
publish=$build/tools/murvek-publish

game=$work/game
[[ -d $game ]] || python3 "$here/game_folder.py" "$game" "$mb" >/dev/null

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

echo "game folder: $(du -sm "$game" | cut -f1) MiB, $(find "$game" -type f | wc -l) files;" \
  "$runs unpack runs each, medians"
printf '%-11s %10s %10s %10s %12s %12s\n' variant "size MiB" "pack s" "unpack s" "size ratio" "unpack ratio"
ref_size= ref_unpack=
for variant in $variants; do
  method=${variant%:*} level=${variant#*:}
  out=$work/release-$method-$level
  t0=$(date +%s.%N)
  "$publish" game --from "$game" --version 1.0.0 --out "$out" --method "$method" --level "$level" >/dev/null
  t1=$(date +%s.%N)
  size=$(stat -c %s "$out/MurvekLite_linux.zip")
  times=()
  for ((i = 0; i < runs; i++)); do
    rm -rf "$work/unpacked"
    out_line=$("$driver" ours "$out/MurvekLite_linux.zip" "$work/unpacked")
    times+=("${out_line% *}")
  done
  rm -rf "$work/unpacked"
  unpack=$(printf '%s\n' "${times[@]}" | median)
  [[ -z $ref_size ]] && ref_size=$size ref_unpack=$unpack
  awk -v v="$variant" -v s="$size" -v p="$(echo "$t1 - $t0" | bc)" -v u="$unpack" \
    -v rs="$ref_size" -v ru="$ref_unpack" 'BEGIN {
      printf "%-11s %10.1f %10.1f %10.3f %12.3f %12.3f\n", v, s / 1048576, p, u, s / rs, u / ru }'
done
echo "ratios against ${variants%% *} (below 1: smaller / faster)"
