#!/usr/bin/env bash
# The demo in one command: builds the launcher, its AppImage, the local download server and the
# demo game, publishes game and AppImage with murvek-publish, signs the release with a demo key
# (made on the first run and kept beside the server's CA), serves that release folder on
# https://127.0.0.1:$MURVEK_DEMO_PORT/downloads and starts the launcher against
# that server with a data folder of its own, so the player's real settings stay untouched.
# The server stops when the launcher (and whatever it started: the game, a self-updated
# launcher) has ended.
#
# Settings, all optional, through the environment:
#   MURVEK_DEMO_GAME_VERSION=0.2.0               game version packed and served (default 0.1.0)
#   MURVEK_DEMO_SERVED_LAUNCHER_VERSION=0.1.3    serve a launcher built with this version, so
#                                                the running one updates itself to it
#   MURVEK_DEMO_RATE_LIMIT=2000000               bytes per second the server sends (0: no limit)
#   MURVEK_DEMO_PORT=47443
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/deps.sh" build
# The served launcher is an AppImage, as players get it.
"$root/packaging/deps.sh" build

port=${MURVEK_DEMO_PORT:-47443}
game_version=${MURVEK_DEMO_GAME_VERSION:-0.1.0}
rate=${MURVEK_DEMO_RATE_LIMIT:-2000000}
base_url="https://127.0.0.1:$port/downloads"
build="$root/build-demo"
# The demo launchers take only releases signed with this key; like the CA it outlives the
# build folders.
keys="${XDG_CACHE_HOME:-$HOME/.cache}/murvek-download-server/release-key"
"$root/tools/release_key.sh" "$keys" demo
pub="$keys/release-signing.pub"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMURVEK_BUILD_TESTS=OFF \
  -DMURVEK_DOWNLOAD_BASE_URL="$base_url" -DMURVEK_DEMO_GAME_VERSION="$game_version" \
  -DMURVEK_RELEASE_PUBLIC_KEYS="$pub" >/dev/null
cmake --build "$build" -j"$(nproc)" --target murvek-launcher murvek_download_server murvek-publish \
  murvek_demo_game appimage
own_version=$(sed -n 's/^MURVEK_LAUNCHER_VERSION:STRING=//p' "$build/CMakeCache.txt")
publish="$build/tools/murvek-publish"

# What the server hands out. Normally the launcher itself, at its own version: no self-update.
served_version=${MURVEK_DEMO_SERVED_LAUNCHER_VERSION:-$own_version}
served_launcher="$build/MurvekLauncher_linux.AppImage"
if [[ "$served_version" != "$own_version" ]]; then
  next="$root/build-demo-next"
  cmake -S "$root" -B "$next" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMURVEK_BUILD_TESTS=OFF \
    -DMURVEK_DOWNLOAD_BASE_URL="$base_url" -DMURVEK_LAUNCHER_VERSION="$served_version" \
    -DMURVEK_RELEASE_PUBLIC_KEYS="$pub" >/dev/null
  cmake --build "$next" -j"$(nproc)" --target appimage
  served_launcher="$next/MurvekLauncher_linux.AppImage"
fi

# The release folder, made the way a publisher makes one: a game build folder (the demo game
# and a block of data whose download one can watch) and the AppImage, through murvek-publish.
game_build="$build/demo-game-build"
rm -rf "$game_build"
mkdir -p "$game_build/MurvekLite_Data"
cp "$build/demo/game/MurvekLite.x86_64" "$game_build/"
head -c 8000000 /dev/urandom >"$game_build/MurvekLite_Data/demo.pak"
served="$build/demo-server"
rm -rf "$served"
"$publish" game --from "$game_build" --version "$game_version" --out "$served"
"$publish" launcher --appimage "$served_launcher" --out "$served"
# The time as sequence: every run's release is newer than the last one the demo data accepted.
"$publish" sign --key "$keys/release-signing.key" --sequence "$(date +%s)" "$served"
"$publish" check "$served" --keys "$pub"

# The launcher runs from a fresh copy, which a self-update may replace; the build stays as built.
bin="$build/demo-launcher"
mkdir -p "$bin" "$build/demo-data"
cp "$build/murvek-launcher" "$bin/murvek-launcher"

log="$build/demo-server.log"
"$build/tools/murvek_download_server" --root "$served" --port "$port" --rate-limit "$rate" \
  >"$log" 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do
  grep -q "clients must trust" "$log" && break
  kill -0 "$server" 2>/dev/null || { cat "$log"; exit 1; }
  sleep 0.1
done
cat "$log"
ca=$(sed -n 's/^clients must trust the CA in \(.*\) (e\.g\..*/\1/p' "$log")
echo "game version served: $game_version, launcher version served: $served_version" \
  "(this launcher: $own_version)"

# Everything the launcher starts inherits the shared lock on fd 9, so once the exclusive lock
# below is granted, no launcher, update script or game from this run is left.
lock="$bin/.running"
: >"$lock"
status=0
(
  exec 9<"$lock"
  flock -s 9
  exec env -u SSL_CERT_DIR -u APPIMAGE SSL_CERT_FILE="$ca" XDG_DATA_HOME="$build/demo-data" \
    "$bin/murvek-launcher"
) || status=$?
if ! flock -x -n "$lock" true; then
  echo "waiting for the game or the restarted launcher to end..."
  flock -x "$lock" true
fi
exit "$status"
