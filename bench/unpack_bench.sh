#!/usr/bin/env bash
# Unpacking speed and peak memory of extract_archive against `unzip -o -q` and `bsdtar -xf`,
# measured in the same run on the same game-like deflate archives (warm page cache for all), then
# on games of many small files: 70,000 and 200,000 deflate entries of a few hundred bytes.
# Then the worst cases a few kilobytes can cause: 4 GiB dictionaries (peak memory against the
# same archive with its real dictionaries) and deflate64 of 100 KB of empty blocks (time
# against 7-Zip).
# Usage: bench/unpack_bench.sh [build-dir] [work-dir]
#   (RUNS=5 SIZES_MB="250 1000" SMALL_COUNTS="70000 200000" to change; empty leaves a group out)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build-bench}
work=${2:-$(mktemp -d "${TMPDIR:-/tmp}/murvek-unpack-bench.XXXXXX")}
runs=${RUNS:-5}
sizes=${SIZES_MB-"250 1000"}  # megabytes of content; the archives come out at about 40 %
small_counts=${SMALL_COUNTS-"70000 200000"}

if [[ ! -x $build/bench/murvek_bench_unpack ]]; then
  cmake -S "$here/.." -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMURVEK_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target murvek_bench_unpack >/dev/null
driver=$build/bench/murvek_bench_unpack

make_game() { python3 "$here/game_folder.py" "$1" "$2"; }  # folder, megabytes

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
      7zz) out=$("$driver" exec 7zz x -y -bso0 -bsp0 -o"$dir" "$archive") ;;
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

# Loose assets of a few hundred bytes each, in folders of 200, as engines that ship loose files
# have them; deflated by python's zipfile, which lists no folders.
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

for count in $small_counts; do
  archive=$work/small-$count.zip
  if [[ ! -f $archive ]]; then
    make_small "$archive" "$count"
    # Check once that our output matches unzip's.
    rm -rf "$work/check-ours" "$work/check-unzip"
    "$driver" ours "$archive" "$work/check-ours" >/dev/null
    unzip -q "$archive" -d "$work/check-unzip"
    diff -r "$work/check-unzip" "$work/check-ours" >/dev/null || { echo "output differs" >&2; exit 1; }
    rm -rf "$work/check-ours" "$work/check-unzip"
  fi
  echo
  echo "small files: $(($(stat -c %s "$archive") / 1048576)) MiB, $((count + 1)) entries"
  read -r t_ours m_ours < <(measure ours "$archive")
  read -r t_unzip m_unzip < <(measure unzip "$archive")
  read -r t_bsdtar m_bsdtar < <(measure bsdtar "$archive")
  printf '  %-8s %8.3f s  %7d KiB peak\n' extract "$t_ours" "$m_ours" unzip "$t_unzip" "$m_unzip" \
    bsdtar "$t_bsdtar" "$m_bsdtar"
  awk -v o="$t_ours" -v u="$t_unzip" -v b="$t_bsdtar" -v mo="$m_ours" -v mu="$m_unzip" \
    -v n=$((count + 1)) 'BEGIN {
    printf "  time ratio extract/bsdtar %.2f, extract/unzip %.2f (below 1: faster)\n", o / b, o / u
    printf "  peak memory %.1f MiB, %.0f bytes per entry above unzip\n", mo / 1024, (mo - mu) * 1024 / n }'
done

# Small archives that used to cost seconds or gigabytes.
make_worst() {  # folder
  python3 - "$1" <<'PY'
import lzma, os, struct, sys, zlib
root = sys.argv[1]

def raw_zip(path, entries):  # (name, method, flags, data, content)
    out, d = b"", b""
    for name, method, flags, data, content in entries:
        common = struct.pack("<HHHHHIIIHH", 20, flags, method, 0, 0x21, zlib.crc32(content),
                             len(data), len(content), len(name), 0)
        d += b"PK\x01\x02" + struct.pack("<H", 0x314) + common + struct.pack("<HHHII", 0, 0, 0, 0, len(out)) + name
        out += b"PK\x03\x04" + common + name + data
    end = struct.pack("<HHHHIIH", 0, 0, len(entries), len(entries), len(d), len(out), 0)
    open(path, "wb").write(out + d + b"PK\x05\x06" + end)

def zip_lzma(content, dict_size=None):
    props = bytearray(lzma._encode_filter_properties({"id": lzma.FILTER_LZMA1, "preset": 6}))
    if dict_size is not None:
        props[1:5] = struct.pack("<I", dict_size)
    raw = lzma.compress(content, format=lzma.FORMAT_RAW, filters=[{"id": lzma.FILTER_LZMA1, "preset": 6}])
    return b"\x09\x14\x05\x00" + bytes(props) + raw

def xz(content, huge):
    data = bytearray(lzma.compress(content, format=lzma.FORMAT_XZ))
    if huge:  # the first block's LZMA2 dictionary byte: 40 is 4 GiB - 1
        size = (data[12] + 1) * 4
        pos = 14
        for bit in (0x40, 0x80):
            if data[13] & bit:
                while data[pos] & 0x80:
                    pos += 1
                pos += 1
        data[pos + 2] = 40
        data[12 + size - 4:12 + size] = struct.pack("<I", zlib.crc32(bytes(data[12:12 + size - 4])))
    return bytes(data)

for huge in (False, True):
    entries = []
    for i in range(16):
        content = b"".join(b"entry %d line %d\n" % (i, n) for n in range(200))
        if i % 2:
            entries.append((b"lzma%d.txt" % i, 14, 2, zip_lzma(content, 0xFFFFFFFF if huge else None), content))
        else:
            entries.append((b"xz%d.txt" % i, 95, 0, xz(content, huge), content))
    raw_zip(os.path.join(root, "dict-4g.zip" if huge else "dict-real.zip"), entries)

bits, n = [], 0
def put(value, count):
    for i in range(count):
        bits.append((value >> i) & 1)
for _ in range(80000):  # empty fixed-Huffman blocks: header 0,01 and end-of-block code 0000000
    put(0, 1); put(1, 2); put(0, 7)
put(1, 1); put(1, 2); put(0, 7)
bits += [0] * (-len(bits) % 8)
stream = bytes(sum(bits[i + j] << j for j in range(8)) for i in range(0, len(bits), 8))
raw_zip(os.path.join(root, "deflate64-empty-blocks.zip"), [(b"empty.bin", 9, 0, stream, b"")])
PY
}

worst=$work/worst
mkdir -p "$worst"
make_worst "$worst"
echo
echo "worst cases ($runs runs each)"
read -r t_real m_real < <(measure ours "$worst/dict-real.zip")
read -r t_huge m_huge < <(measure ours "$worst/dict-4g.zip")
printf '  16 LZMA/XZ entries, real dictionaries  %8.3f s  %7d KiB peak\n' "$t_real" "$m_real"
printf '  the same claiming 4 GiB dictionaries   %8.3f s  %7d KiB peak\n' "$t_huge" "$m_huge"
awk -v a="$m_huge" -v b="$m_real" 'BEGIN { printf "  peak memory ratio 4 GiB/real %.2f\n", a / b }'
read -r t_d64 m_d64 < <(measure ours "$worst/deflate64-empty-blocks.zip")
if command -v 7zz >/dev/null; then
  read -r t_7z m_7z < <(measure 7zz "$worst/deflate64-empty-blocks.zip")
  printf '  deflate64, 100 KB of empty blocks: extract %.3f s, 7zz %.3f s, ratio %.2f\n' \
    "$t_d64" "$t_7z" "$(awk -v o="$t_d64" -v r="$t_7z" 'BEGIN { print o / r }')"
else
  printf '  deflate64, 100 KB of empty blocks: extract %.3f s (7zz missing)\n' "$t_d64"
fi
