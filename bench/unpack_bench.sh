#!/usr/bin/env bash
# Unpacking speed and peak memory of extract_archive against `unzip -o -q` and `bsdtar -xf`,
# measured in the same run on the same game-like deflate archives (warm page cache for all).
# Usage: bench/unpack_bench.sh [build-dir] [work-dir]   (RUNS=5 SIZES_MB="250 1000" to change)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build-bench}
work=${2:-$(mktemp -d "${TMPDIR:-/tmp}/murvek-unpack-bench.XXXXXX")}
runs=${RUNS:-5}
sizes=${SIZES_MB:-"250 1000"}  # megabytes of content; the archives come out at about 40 %

if [[ ! -x $build/bench/murvek_bench_unpack ]]; then
  cmake -S "$here/.." -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMURVEK_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target murvek_bench_unpack >/dev/null
driver=$build/bench/murvek_bench_unpack

# Hundreds of files: text that compresses well, noise that does not, and half-way assets.
make_game() {  # folder, megabytes
  python3 - "$1" "$2" <<'PY'
import os, random, sys
root, total = sys.argv[1], int(sys.argv[2]) * 1024 * 1024
rng = random.Random(42)
words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9)))
         for _ in range(4000)]
written, n = 0, 0
while written < total:
    kind = n % 4
    size = rng.randint(16 * 1024, 2 * 1024 * 1024)
    folder = os.path.join(root, "Data", ["Text", "Textures", "Sounds", "Levels"][kind], f"p{n % 17}")
    os.makedirs(folder, exist_ok=True)
    if kind == 0:
        body = b" ".join(rng.choice(words) for _ in range(size // 6))[:size]
    elif kind == 1:
        body = os.urandom(size)
    else:
        chunk = os.urandom(4096)
        body = b"".join(chunk if rng.random() < 0.5 else bytes(4096) for _ in range(size // 4096))
    with open(os.path.join(folder, f"asset{n}.bin"), "wb") as f:
        f.write(body)
    written += len(body)
    n += 1
with open(os.path.join(root, "MurvekLite.x86_64"), "wb") as f:
    f.write(os.urandom(8 * 1024 * 1024))
os.chmod(os.path.join(root, "MurvekLite.x86_64"), 0o755)
with open(os.path.join(root, "version.txt"), "w") as f:
    f.write("1.0.0\n")
print(n + 2, "files")
PY
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

# tool, archive -> "median_seconds max_maxrss_kib"
measure() {
  local tool=$1 archive=$2 times=() rss=0 out dir
  for ((i = 0; i < runs; i++)); do
    dir=$work/out-$tool-$i
    rm -rf "$dir"
    mkdir -p "$dir"
    sync
    case $tool in
      ours) out=$("$driver" ours "$archive" "$dir") ;;
      unzip) out=$("$driver" exec unzip -o -q "$archive" -d "$dir") ;;
      bsdtar) out=$("$driver" exec bsdtar -xf "$archive" -C "$dir") ;;
    esac
    times+=("${out% *}")
    ((${out#* } > rss)) && rss=${out#* }
    rm -rf "$dir"
  done
  printf '%s %s\n' "$(printf '%s\n' "${times[@]}" | median)" "$rss"
}

echo "work folder: $work; $runs runs each; medians of wall time, largest peak RSS"
for mb in $sizes; do
  archive=$work/game-$mb.zip
  if [[ ! -f $archive ]]; then
    rm -rf "$work/src-$mb"
    mkdir -p "$work/src-$mb"
    make_game "$work/src-$mb" "$mb" >/dev/null
    (cd "$work/src-$mb" && zip -q -r "$archive" .)
    # Check once that our output matches the tree it was made from.
    "$driver" ours "$archive" "$work/check-$mb" >/dev/null
    diff -r "$work/src-$mb" "$work/check-$mb" >/dev/null || { echo "output differs" >&2; exit 1; }
    rm -rf "$work/src-$mb" "$work/check-$mb"
  fi
  entries=$(unzip -Z1 "$archive" | wc -l)
  echo
  echo "archive: $(($(stat -c %s "$archive") / 1048576)) MiB, $entries entries"
  read -r t_ours m_ours < <(measure ours "$archive")
  read -r t_unzip m_unzip < <(measure unzip "$archive")
  read -r t_bsdtar m_bsdtar < <(measure bsdtar "$archive")
  printf '  %-8s %8.3f s  %7d KiB peak\n' extract "$t_ours" "$m_ours" unzip "$t_unzip" "$m_unzip" \
    bsdtar "$t_bsdtar" "$m_bsdtar"
  awk -v o="$t_ours" -v u="$t_unzip" -v b="$t_bsdtar" 'BEGIN {
    printf "  time ratio extract/bsdtar %.2f, extract/unzip %.2f (below 1: faster)\n", o / b, o / u }'
done
