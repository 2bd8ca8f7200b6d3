#!/bin/bash
# Download throughput: the launcher's download step, hashing the body against the size and
# SHA-256 a signed release names, against curl and against itself without the hash, same nginx
# over HTTPS on loopback, same file, same run. Prints median throughputs, their ratio and peak memory.
# Usage: bench/download_bench.sh [runs=5] [size=1G]
set -euo pipefail

RUNS=${1:-5}
SIZE=${2:-1G}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BENCH_BUILD_DIR:-$ROOT/build-bench}
WORK=$(mktemp -d /tmp/murvek-download-bench-XXXXXX)
NGINX_PID=""
cleanup() {
  if [ -n "$NGINX_PID" ]; then kill "$NGINX_PID" 2>/dev/null || true; wait "$NGINX_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

# The launcher core, optimised, and the small driver on top of it.
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMURVEK_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target murvek_bench_download >/dev/null
DRIVER="$BUILD/bench/murvek_bench_download"

# A CA and a server certificate for 127.0.0.1.
cd "$WORK"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj "/CN=Bench CA" -keyout ca.key -out ca.pem 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.1" \
  -keyout server.key -out server.csr 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' > san.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
  -extfile san.ext -out server.pem 2>/dev/null

mkdir -p www/downloads out logs
# Real bytes, not a sparse file, so the server reads what it sends; in the page cache by the
# first timed run.
head -c "$SIZE" /dev/urandom > www/downloads/MurvekLite_linux.zip
BYTES=$(stat -c %s www/downloads/MurvekLite_linux.zip)
SHA256=$(sha256sum www/downloads/MurvekLite_linux.zip | cut -d' ' -f1)
chmod -R a+rX "$WORK"

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > nginx.conf <<CONF
worker_processes 1;
pid $WORK/nginx.pid;
error_log $WORK/logs/error.log;
daemon off;
$( [ "$(id -u)" = 0 ] && echo "user root;" )
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $WORK/logs/body;
  proxy_temp_path $WORK/logs/proxy;
  fastcgi_temp_path $WORK/logs/fastcgi;
  uwsgi_temp_path $WORK/logs/uwsgi;
  scgi_temp_path $WORK/logs/scgi;
  server {
    listen 127.0.0.1:$PORT ssl;
    ssl_certificate $WORK/server.pem;
    ssl_certificate_key $WORK/server.key;
    root $WORK/www;
  }
}
CONF
nginx -p "$WORK" -c "$WORK/nginx.conf" &
NGINX_PID=$!
URL="https://127.0.0.1:$PORT/downloads/MurvekLite_linux.zip"
for _ in $(seq 50); do curl -s --cacert ca.pem -o /dev/null "$URL" -r 0-0 && break; sleep 0.1; done

export SSL_CERT_FILE="$WORK/ca.pem"
unset https_proxy HTTPS_PROXY all_proxy ALL_PROXY

ours=(); plain=(); theirs=(); ours_rss=(); theirs_rss=()
for i in $(seq "$RUNS"); do
  # Rotate the order so no side always gets the warmer cache.
  sides=(ours plain curl)
  for k in 0 1 2; do
    side=${sides[$(((i + k) % 3))]}
    rm -f "$WORK"/out/*
    if [ "$side" = ours ] || [ "$side" = plain ]; then
      # Timed from outside like curl, process start included; "plain" checks no hash.
      check=("$BYTES" "$SHA256")
      [ "$side" = plain ] && check=()
      t0=$(date +%s.%N)
      read -r _ got rss < <("$DRIVER" "$URL" "$WORK/out/ours.bin" "${check[@]}")
      t1=$(date +%s.%N)
      [ "$got" = "$BYTES" ] || { echo "short download: $got of $BYTES" >&2; exit 1; }
      rate=$(python3 -c "print($BYTES/($t1-$t0)/1e6)")
      if [ "$side" = ours ]; then ours+=("$rate"); ours_rss+=("$rss"); else plain+=("$rate"); fi
    else
      t0=$(date +%s.%N)
      /usr/bin/time -f "%M" -o "$WORK/curl.rss" \
        curl -s --cacert "$WORK/ca.pem" -o "$WORK/out/curl.bin" "$URL"
      t1=$(date +%s.%N)
      got=$(stat -c %s "$WORK/out/curl.bin")
      [ "$got" = "$BYTES" ] || { echo "curl short download: $got of $BYTES" >&2; exit 1; }
      theirs+=("$(python3 -c "print($BYTES/($t1-$t0)/1e6)")"); theirs_rss+=("$(cat "$WORK/curl.rss")")
    fi
  done
done

python3 - "$BYTES" "${ours[*]}" "${theirs[*]}" "${ours_rss[*]}" "${theirs_rss[*]}" "${plain[*]}" <<'PY'
import statistics, sys
size = int(sys.argv[1])
ours, curl = [list(map(float, a.split())) for a in sys.argv[2:4]]
ours_rss, curl_rss = [list(map(int, a.split())) for a in sys.argv[4:6]]
plain = list(map(float, sys.argv[6].split()))
mo, mc, mp = statistics.median(ours), statistics.median(curl), statistics.median(plain)
print(f"file: {size} bytes, {len(ours)} runs each")
print("launcher runs MB/s: " + " ".join(f"{v:.0f}" for v in ours))
print("curl runs MB/s:     " + " ".join(f"{v:.0f}" for v in curl))
print(f"median launcher: {mo:.1f} MB/s")
print(f"median curl:     {mc:.1f} MB/s")
print("unhashed runs MB/s: " + " ".join(f"{v:.0f}" for v in plain))
print(f"median launcher unhashed: {mp:.1f} MB/s")
print(f"ratio launcher/curl: {mo / mc:.3f}  (goal >= 0.95)")
print(f"ratio hashed/unhashed: {mo / mp:.3f}  (the cost of checking a signed release)")
print(f"peak RSS launcher: {max(ours_rss) / 1024:.1f} MiB, curl: {max(curl_rss) / 1024:.1f} MiB")
PY
