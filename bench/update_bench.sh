#!/bin/bash
# Game updates: the whole download against the update that fetches only changed entries, for
# a game-like release of about 1 GiB in about 500 files served over HTTPS at a fixed rate by the
# local download server. Prints, per case, bytes served (counted by the server), requests, time,
# peak memory and the largest extra disk the update took, and the ratios delta/full.
# Usage: bench/update_bench.sh [rate_bytes_per_s=200000000]   (run under flock /tmp/murvek-bench.lock)
set -euo pipefail

RATE=${1:-200000000}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BENCH_BUILD_DIR:-$ROOT/build-bench}
WORK=$(mktemp -d /tmp/murvek-update-bench-XXXXXX)
PORT=47493
SERVER_PID=""
cleanup() {
  if [ -n "$SERVER_PID" ]; then kill "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMURVEK_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target murvek_bench_update murvek_download_server murvek-publish >/dev/null
DRIVER="$BUILD/bench/murvek_bench_update"
PUBLISH="$BUILD/tools/murvek-publish"

# The game: 7 pak files of 50-200 MiB and 493 small files (4-1000 KiB), random bytes.
cd "$WORK"
mkdir -p game/paks game/data
i=0
for mib in 200 150 120 100 80 60 50; do
  head -c "${mib}M" /dev/urandom > "game/paks/pak$i.pak"; i=$((i + 1))
done
python3 - <<'PY'
import os, random
random.seed(7)
for i in range(492):
    d = f"game/data/set{i % 20:02d}"
    os.makedirs(d, exist_ok=True)
    with open(f"{d}/file{i:03d}.bin", "wb") as f:
        f.write(os.urandom(random.randint(4, 1000) * 1024))
with open("game/MurvekLite.x86_64", "w") as f:
    f.write("#!/bin/sh\n")
PY
"$PUBLISH" keygen --out keys >/dev/null

release() {  # release FOLDER VERSION: the served files for the game in $WORK/game
  rm -rf "$1"
  "$PUBLISH" game --from game --version "$2" --out "$1" --method zstd --level 1 >/dev/null
  # A stand-in launcher: the manifest names one, the updates never fetch it.
  printf 'launcher stand-in\n' > "$1/MurvekLauncher_linux.AppImage"
  printf '0.1.2\n' > "$1/launcher-version.txt"
  "$PUBLISH" sign --key keys/release-signing.key --sequence "${2//./}" "$1" >/dev/null 2>&1 || true
  [ -f "$1/release.json" ] || { echo "no release.json in $1" >&2; exit 1; }
}

release served 1.0.0
"$BUILD/tools/murvek_download_server" --root served --port "$PORT" --rate-limit "$RATE" --stats \
  --cert-dir "$WORK/certs" > server.log 2>&1 &
SERVER_PID=$!
for _ in $(seq 100); do grep -q 'clients must trust' server.log && break; sleep 0.1; done
grep -q 'clients must trust' server.log || { cat server.log >&2; exit 1; }
export SSL_CERT_FILE=$(sed -n 's/.*SSL_CERT_FILE=\(.*\))$/\1/p' server.log)
unset https_proxy HTTPS_PROXY all_proxy ALL_PROXY
BASE="https://127.0.0.1:$PORT/downloads"
stats() { curl -s --cacert "$SSL_CERT_FILE" "https://127.0.0.1:$PORT/stats" | awk '{print $2}' | paste -sd' '; }

# The installed game of release 1.0.0, made once by the launcher itself (it leaves its record).
mkdir -p data
"$DRIVER" "$BASE" "$WORK/installed" "$WORK/data" >/dev/null

# Runs one update of a copy of the installed game: "<bytes> <requests> <s> <rss KiB> <extra KiB>".
run_update() {  # run_update full|delta
  rm -rf folder && cp -a installed folder
  [ "$1" = full ] && rm -f folder/.murvek-installed.json
  local before_du; before_du=$(du -sk folder | cut -f1)
  read -r r0 b0 _ < <(stats)
  # The largest the folder grows while the update runs, sampled.
  rm -f done.flag
  echo "$before_du" > peak.du
  ( peak=$before_du; while [ ! -f done.flag ]; do
      d=$(du -sk folder 2>/dev/null | cut -f1); [ "${d:-0}" -gt "$peak" ] && peak=$d
      echo "$peak" > peak.du; sleep 0.05; done ) &
  local sampler=$!
  read -r secs rss < <("$DRIVER" "$BASE" "$WORK/folder" "$WORK/data")
  touch done.flag; wait "$sampler" 2>/dev/null || true
  read -r r1 b1 _ < <(stats)
  echo "$((b1 - b0)) $((r1 - r0 - 1)) $secs $rss $(( $(cat peak.du) - before_du ))"
}

case_update() {  # case_update NAME CHANGED_BYTES: release 2.0.0 of the changed game, then both runs
  release served 2.0.0
  read -r fb fr fs frss fdisk < <(run_update full)
  read -r db dr ds drss ddisk < <(run_update delta)
  python3 - "$1" "$2" "$fb" "$fr" "$fs" "$frss" "$fdisk" "$db" "$dr" "$ds" "$drss" "$ddisk" <<'PY'
import sys
name, changed = sys.argv[1], int(sys.argv[2])
fb, fr, fs, frss, fdisk, db, dr, ds, drss, ddisk = map(float, sys.argv[3:])
goal = changed + (1 << 20) + 0.02 * changed
print(f"{name}")
print(f"  full:  {fb/1e6:9.1f} MB in {fr:3.0f} requests, {fs:6.2f} s, peak {frss/1024:6.1f} MiB, extra disk {fdisk/1024:7.1f} MiB")
print(f"  delta: {db/1e6:9.1f} MB in {dr:3.0f} requests, {ds:6.2f} s, peak {drss/1024:6.1f} MiB, extra disk {ddisk/1024:7.1f} MiB")
print(f"  delta/full: bytes {db/fb:.4f}, time {ds/fs:.4f}, memory {drss/frss:.2f}"
      f"   bytes goal <= {goal/1e6:.1f} MB: {'met' if db <= goal else 'MISSED'}")
PY
  # The next case starts from release 2.0.0 installed the same way.
  rm -rf installed && cp -a folder installed
}

echo "release: $(du -sb served/MurvekLite_linux.zip | cut -f1) bytes, $(find game -type f | wc -l) files, rate $RATE B/s"

head -c 10M /dev/urandom > game/data/set03/file003.bin
case_update "one 10 MiB file changed" $((10 << 20))

changed=0
for n in 17 83 151 222 301; do
  f=$(find game/data -name "file$(printf %03d "$n").bin"); s=$(stat -c %s "$f"); head -c "$s" /dev/urandom > "$f"
  changed=$((changed + s))
done
case_update "1 % of the files changed, scattered" "$changed"

python3 -c "
f = open('game/paks/pak0.pak', 'r+b'); f.seek(123456789); b = f.read(1); f.seek(123456789)
f.write(bytes([b[0] ^ 1]))"
case_update "one 200 MiB pak changed by one byte" $((200 << 20))

for n in 5 6 7; do f=$(find game/data -name "file00$n.bin"); mv "$f" "${f%.bin}.renamed.bin"; done
changed=0
for n in 5 6 7; do changed=$((changed + $(stat -c %s "$(find game/data -name "file00$n.renamed.bin")"))); done
rm -f "$(find game/data -name 'file010.bin')" "$(find game/data -name 'file011.bin')"
case_update "files renamed and deleted" "$changed"
