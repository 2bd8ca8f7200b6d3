#!/bin/bash
# Fresh installs of a 1 GiB game served over HTTPS at a fixed rate by the local download server:
# the archive unpacked while it arrives against the archive downloaded whole and then unpacked,
# each against the download alone (curl to /dev/null at the same rate). Two games: a few large
# files, and many small ones. Prints per run the time from the archive's last byte to the
# install's end, the peak extra disk beyond the installed game (sampled), peak RSS, and the
# ratios against the download alone.
# Usage: bench/install_bench.sh [rate_bytes_per_s=200000000] [size_mib=1024] [cases=all|killed|small]
#        (run under flock /tmp/murvek-bench.lock)
set -euo pipefail

RATE=${1:-200000000}
MIB=${2:-1024}
CASES=${3:-all}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BENCH_BUILD_DIR:-$ROOT/build-bench}
WORK=$(mktemp -d /tmp/murvek-install-bench-XXXXXX)
PORT=47494
SERVER_PID=""
cleanup() {
  if [ -n "$SERVER_PID" ]; then kill "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMURVEK_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j "${BENCH_JOBS:-4}" --target murvek_bench_install murvek_download_server murvek-publish >/dev/null
DRIVER="$BUILD/bench/murvek_bench_install"
PUBLISH="$BUILD/tools/murvek-publish"
cd "$WORK"
"$PUBLISH" keygen --out keys >/dev/null

make_game() {  # make_game large|small: $MIB MiB of random bytes in game/
  rm -rf game && mkdir -p game
  printf '#!/bin/sh\n' > game/MurvekLite.x86_64
  if [ "$1" = large ]; then
    local left=$MIB i=0
    while [ "$left" -gt 0 ]; do
      local m=$(( left < 128 ? left : 128 ))
      head -c "${m}M" /dev/urandom > "game/pak$i.pak"; left=$((left - m)); i=$((i + 1))
    done
  else
    python3 - "$MIB" <<'PY'
import os, sys
total = int(sys.argv[1]) << 20
size, i = 64 << 10, 0
while i * size < total:
    d = f"game/data/set{i % 64:02d}"
    os.makedirs(d, exist_ok=True)
    with open(f"{d}/file{i:05d}.bin", "wb") as f:
        f.write(os.urandom(size))
    i += 1
PY
  fi
  rm -rf served
  "$PUBLISH" game --from game --version 1.0.0 --out served --method zstd --level 1 >/dev/null
  printf 'launcher stand-in\n' > served/MurvekLauncher_linux.AppImage
  printf '0.1.2\n' > served/launcher-version.txt
  "$PUBLISH" sign --key keys/release-signing.key --sequence 1 served >/dev/null 2>&1 || true
  [ -f served/release.json ] || { echo "no release.json in served" >&2; exit 1; }
}

start_server() {
  "$BUILD/tools/murvek_download_server" --root served --port "$PORT" --rate-limit "$RATE" \
    --cert-dir "$WORK/certs" --stats > server.log 2>&1 &
  SERVER_PID=$!
  for _ in $(seq 100); do grep -q 'clients must trust' server.log && break; sleep 0.1; done
  grep -q 'clients must trust' server.log || { cat server.log >&2; exit 1; }
  export SSL_CERT_FILE=$(sed -n 's/.*SSL_CERT_FILE=\(.*\))$/\1/p' server.log)
  unset https_proxy HTTPS_PROXY all_proxy ALL_PROXY
}
stop_server() { kill "$SERVER_PID"; wait "$SERVER_PID" 2>/dev/null || true; SERVER_PID=""; }
BASE="https://127.0.0.1:$PORT/downloads"
served_bytes() { curl -s --cacert "$SSL_CERT_FILE" "https://127.0.0.1:$PORT/stats" | awk '$1 == "bytes" {print $2}'; }

# The download alone: "<s>".
run_curl() {
  curl -s --cacert "$SSL_CERT_FILE" -o /dev/null -w '%{time_total}\n' "$BASE/MurvekLite_linux.zip"
}

# One fresh install: "<s> <s after the last byte> <rss KiB> <peak extra disk KiB>".
run_install() {  # run_install stream|whole
  rm -rf folder data && mkdir -p folder data
  rm -f done.flag; echo 0 > peak.du
  ( peak=0; while [ ! -f done.flag ]; do
      d=$(du -sk folder 2>/dev/null | cut -f1); [ "${d:-0}" -gt "$peak" ] && peak=$d
      echo "$peak" > peak.du; sleep 0.05; done ) &
  local sampler=$!
  local mode=""; [ "$1" = whole ] && mode=whole
  read -r secs after rss < <("$DRIVER" "$BASE" "$WORK/folder" "$WORK/data" $mode)
  touch done.flag; wait "$sampler" 2>/dev/null || true
  local game_du; game_du=$(du -sk folder | cut -f1)
  echo "$secs $after $rss $(( $(cat peak.du) - game_du ))"
}

case_install() {  # case_install NAME
  start_server
  local archive; archive=$(stat -c %s served/MurvekLite_linux.zip)
  run_curl >/dev/null  # the archive in the page cache
  read -r cs < <(run_curl)
  read -r ws wa wrss wdisk < <(run_install whole)
  read -r ss sa srss sdisk < <(run_install stream)
  stop_server
  python3 - "$1" "$archive" "$(find game -type f | wc -l)" "$cs" "$ws" "$wa" "$wrss" "$wdisk" \
    "$ss" "$sa" "$srss" "$sdisk" <<'PY'
import sys
name, archive, files = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
cs, ws, wa, wrss, wdisk, ss, sa, srss, sdisk = map(float, sys.argv[4:])
print(f"{name}: archive {archive/2**20:.0f} MiB, {files} files; download alone {cs:.2f} s")
for label, s, a, rss, disk in (("before (whole archive)", ws, wa, wrss, wdisk),
                               ("after (streamed)      ", ss, sa, srss, sdisk)):
    print(f"  {label}: {s:7.2f} s = {s/cs:.3f} x download, {a:6.2f} s after the last byte, "
          f"extra disk {disk/1024:7.1f} MiB, peak RSS {rss/1024:6.1f} MiB")
print(f"  after/before: time {ss/ws:.3f}, after last byte {sa/max(wa,1e-6):.3f}, "
      f"extra disk {sdisk/max(wdisk,1):.3f}, memory {srss/wrss:.2f}")
print(f"  goals: disk <= game + 64 MiB: {'met' if sdisk <= 64*1024 else 'MISSED'}; "
      f"total <= 1.05 x download: {'met' if ss <= 1.05*cs else 'MISSED'}; "
      f"within 1 s of the last byte: {'met' if sa <= 1 else 'MISSED'}; "
      f"memory within 10 %: {'met' if srss <= 1.1*wrss else 'MISSED'}")
PY
}

# kill -9 once the server has sent the given part of the archive (1/2: at half), then a second
# run: the bytes it fetches against those the first did not.
case_killed() {  # case_killed NUMERATOR/DENOMINATOR
  start_server
  local archive; archive=$(stat -c %s served/MurvekLite_linux.zip)
  rm -rf folder data && mkdir -p folder data
  local b0; b0=$(served_bytes)
  "$DRIVER" "$BASE" "$WORK/folder" "$WORK/data" > /dev/null 2>&1 &
  local pid=$!
  while [ $(( $(served_bytes) - b0 )) -lt $(( archive * ${1%/*} / ${1#*/} )) ]; do sleep 0.01; done
  kill -9 "$pid"; wait "$pid" 2>/dev/null || true
  local b1; b1=$(served_bytes)
  "$DRIVER" "$BASE" "$WORK/folder" "$WORK/data" > /dev/null
  local b2; b2=$(served_bytes)
  stop_server
  python3 - "$1" "$archive" "$((b1 - b0))" "$((b2 - b1))" <<'PY'
import sys
at = sys.argv[1]
archive, first, second = map(int, sys.argv[2:])
missing = archive - first
print(f"  killed at {at}: the first run fetched {first/2**20:.1f} MiB, the next "
      f"{second/2**20:.1f} MiB of {archive/2**20:.0f} MiB (missing {missing/2**20:.1f} MiB); "
      f"goal <= missing + 16 MiB: {'met' if second <= missing + (16 << 20) else 'MISSED'}")
PY
}

echo "rate $RATE B/s, game $MIB MiB"
if [ "$CASES" != small ]; then
  make_game large
  [ "$CASES" = killed ] || case_install "large files"
  # At half, and inside an entry of the large files (each 128 MiB).
  case_killed 1/2
  case_killed 9/16
fi
if [ "$CASES" = all ] || [ "$CASES" = small ]; then
  make_game small
  case_install "many small files"
fi
