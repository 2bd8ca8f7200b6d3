#!/usr/bin/env bash
# What the syncs cost an install: extract_archive (stage, sync, commit, as every install does)
# against the very same unpacking with every sync turned into a no-op by eatmydata, measured in
# the same run, alternately, on a game of large files and on a game of many small files.
# Goals: at most 1.10 for the large files, 1.20 for the small ones.
# Usage: bench/durability_bench.sh [build-dir] [work-dir]
#   (RUNS=3 LARGE_MB=1024 SMALL_COUNT=200000 to change; an empty size leaves its group out)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build-bench}
work=${2:-$(mktemp -d "${TMPDIR:-/tmp}/murvek-durability-bench.XXXXXX")}
runs=${RUNS:-3}
large_mb=${LARGE_MB-1024}
small_count=${SMALL_COUNT-200000}

command -v eatmydata >/dev/null || { echo "eatmydata is missing (apt-get install eatmydata)" >&2; exit 1; }
if [[ ! -x $build/bench/murvek_bench_unpack ]]; then
  cmake -S "$here/.." -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMURVEK_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target murvek_bench_unpack >/dev/null
driver=$build/bench/murvek_bench_unpack

# Large files as games ship them: packs of 32 to 96 MiB, half noise that is stored, half
# deflated assets, and the program.
make_large() {  # archive, megabytes
  python3 - "$1" "$2" <<'PY'
import os, random, sys, zipfile
path, total = sys.argv[1], int(sys.argv[2]) * 1024 * 1024
rng = random.Random(3)
written, n = 0, 0
with zipfile.ZipFile(path, "w") as z:
    while written < total:
        size = min(rng.randint(32, 96) * 1024 * 1024, max(total - written, 1))
        if n % 2 == 0:
            z.writestr(f"Data/pak{n}.bin", os.urandom(size), zipfile.ZIP_STORED)
        else:
            chunk = os.urandom(4096)
            body = b"".join(chunk if rng.random() < 0.5 else bytes(4096) for _ in range(size // 4096))
            z.writestr(f"Data/assets{n}.bin", body, zipfile.ZIP_DEFLATED, compresslevel=1)
        written += size
        n += 1
    z.writestr("MurvekLite.x86_64", os.urandom(8 * 1024 * 1024), zipfile.ZIP_DEFLATED)
    z.writestr("version.txt", "1.0.0\n")
PY
}

# Loose assets of a few hundred bytes each, in folders of 200.
make_small() {  # archive, entries
  python3 - "$1" "$2" <<'PY'
import random, sys, zipfile
path, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(7)
words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9)))
         for _ in range(2000)]
with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
    for i in range(count):
        body = b" ".join(rng.choice(words) for _ in range(rng.randint(3, 24)))
        z.writestr(f"Assets/m{i // 20000}/d{i // 200}/f{i}.txt", body)
    z.writestr("version.txt", "1.0.0\n")
PY
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

# archive -> "synced_median unsynced_median"; each run starts on a clean page cache of dirty
# pages, so neither pays for the other's writeback.
measure() {
  local archive=$1 synced=() unsynced=() out dir
  for ((i = 0; i < runs; i++)); do
    for how in synced unsynced; do
      dir=$work/out-$how
      rm -rf "$dir"
      mkdir -p "$dir"
      sync
      if [[ $how == synced ]]; then
        out=$("$driver" ours "$archive" "$dir")
        synced+=("${out% *}")
      else
        out=$(eatmydata "$driver" ours "$archive" "$dir")
        unsynced+=("${out% *}")
      fi
      rm -rf "$dir"
    done
  done
  sync
  printf '%s %s\n' "$(printf '%s\n' "${synced[@]}" | median)" "$(printf '%s\n' "${unsynced[@]}" | median)"
}

report() {  # label, archive
  read -r t_synced t_unsynced < <(measure "$2")
  awk -v l="$1" -v s="$t_synced" -v u="$t_unsynced" 'BEGIN {
    printf "%s: synced %.3f s, unsynced %.3f s, ratio %.3f\n", l, s, u, s / u }'
}

df -T "$work" | awk 'NR == 2 {print "work folder: '"$work"' (" $2 "); '"$runs"' runs each, medians"}'
if [[ -n $large_mb ]]; then
  archive=$work/large-$large_mb.zip
  [[ -f $archive ]] || make_large "$archive" "$large_mb"
  report "large files, $large_mb MiB, $(unzip -Z1 "$archive" | wc -l) entries" "$archive"
fi
if [[ -n $small_count ]]; then
  archive=$work/small-$small_count.zip
  [[ -f $archive ]] || make_small "$archive" "$small_count"
  report "small files, $((small_count + 1)) entries" "$archive"
fi
