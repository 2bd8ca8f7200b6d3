#!/usr/bin/env bash
# The self-update through real AppImages: an AppImage of version A, started from a folder whose
# path has a blank, finds version B on the local download server, replaces its own file with B
# and ends; B starts in its place. Then B starts the game, which must see the player's own
# environment and none of the image's variables.
#   packaging/e2e-selfupdate.sh BUILD_A BUILD_B [PORT]
# Both builds: -DMURVEK_DOWNLOAD_BASE_URL=https://127.0.0.1:PORT/downloads, different
# MURVEK_LAUNCHER_VERSION, target appimage; BUILD_A also builds murvek_download_server.
set -euo pipefail
image_a=$1/MurvekLauncher_linux.AppImage
image_b=$2/MurvekLauncher_linux.AppImage
server_bin=$1/tools/murvek_download_server
port=${3:-47555}
version_b=$(sed -n 's/^MURVEK_LAUNCHER_VERSION:STRING=//p' "$2/CMakeCache.txt")
out=${E2E_OUT:-$1}

work=$(mktemp -d /tmp/murvek-aie.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  pkill -f "$work/" 2>/dev/null || true
  sleep 0.5
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

home="$work/home"
data="$work/data"
game="$work/game"
serve="$work/serve"
folder="$work/Meine Spiele"
mkdir -p "$home" "$data/example.korrin-games.murvek-launcher" "$game" "$serve" "$folder"

# An installed game at the served version, so B offers "SPIELEN".
printf '{\n  "install_path": "%s",\n  "installed_version": "0.1.0"\n}' "$game" \
  >"$data/example.korrin-games.murvek-launcher/settings.json"
cat >"$game/MurvekLite.x86_64" <<'GAME'
#!/bin/sh
{ /usr/bin/env; echo "WORKING_FOLDER=$(pwd)"; } >"$MURVEK_ENV_DUMP"
GAME
chmod 755 "$game/MurvekLite.x86_64"

printf '0.1.0\n' >"$serve/version.txt"
printf '%s\n' "$version_b" >"$serve/launcher-version.txt"
cp "$image_b" "$serve/MurvekLauncher_linux.AppImage"
cp "$image_a" "$folder/MurvekLauncher_linux.AppImage"
chmod 755 "$folder/MurvekLauncher_linux.AppImage"

"$server_bin" --root "$serve" --port "$port" --cert-dir "$work/certs" >"$work/server.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do grep -q "clients must trust" "$work/server.log" && break; sleep 0.1; done
ca=$(sed -n 's/.*SSL_CERT_FILE=\(.*\))$/\1/p' "$work/server.log")
[[ -f "$ca" ]] || fail "the download server did not start: $(cat "$work/server.log")"

exec {fd}<> <(:)
Xvfb -displayfd "$fd" -screen 0 1920x1080x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
read -r -t 20 display <&"$fd" || fail "Xvfb did not start"

# The player's environment: what the game must see again.
player_env=(HOME="$home" PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 DISPLAY=":$display"
  SSL_CERT_FILE="$ca" XDG_DATA_HOME="$data" XDG_CONFIG_HOME="$home/.config"
  XDG_DATA_DIRS=/usr/share MURVEK_ENV_DUMP="$work/env-game.txt")

echo "starting A ($(basename "$1")) from: $folder"
(cd "$folder" && exec env -i "${player_env[@]}" ./MurvekLauncher_linux.AppImage) \
  >"$work/a.log" 2>&1 &
pid_a=$!
status=""
for _ in $(seq 1 600); do
  if ! kill -0 "$pid_a" 2>/dev/null; then
    wait "$pid_a" && status=0 || status=$?
    break
  fi
  sleep 0.1
done
[[ "$status" == 0 ]] || fail "A did not end with status 0 (status '${status:-still running}')"
echo "A ended with status 0"

for _ in $(seq 1 100); do cmp -s "$image_b" "$folder/MurvekLauncher_linux.AppImage" && break; sleep 0.1; done
cmp -s "$image_b" "$folder/MurvekLauncher_linux.AppImage" || fail "the file was not replaced by B"
[[ -x "$folder/MurvekLauncher_linux.AppImage" ]] || fail "the replaced file is not executable"
ls "$folder" | grep -v '^MurvekLauncher_linux.AppImage$' && fail "left-overs in the launcher folder"
echo "the AppImage file is now B, whole and executable"

export DISPLAY=":$display"
win=$(timeout 60 xdotool search --sync --onlyvisible --name '^Murvek Launcher$' | head -1) ||
  fail "B's window did not appear"
pid_b=$(xdotool getwindowpid "$win")
pids+=("$pid_b")
grep -q "APPIMAGE=$folder/MurvekLauncher_linux.AppImage" <(tr '\0' '\n' <"/proc/$pid_b/environ") ||
  fail "B does not run from the replaced AppImage"
echo "B runs (pid $pid_b) from the replaced AppImage"
sleep 4  # B's own checks: no launcher update (same version), game installed
import -window "$win" "$out/e2e-appimage-b.png"
echo "screenshot of B: $out/e2e-appimage-b.png"

# "SPIELEN" sits at the right end of the bottom bar.
eval "$(xdotool getwindowgeometry --shell "$win")"
xdotool mousemove $((X + WIDTH - 28 - 97)) $((Y + HEIGHT - 28 - 32)) click 1
for _ in $(seq 1 100); do [[ -s "$work/env-game.txt" ]] && break; sleep 0.1; done
[[ -s "$work/env-game.txt" ]] || fail "the game was not started"

# The same game started straight from the player's environment, for comparison.
(cd "$folder" && env -i "${player_env[@]}" MURVEK_ENV_DUMP="$work/env-base.txt" "$game/MurvekLite.x86_64")
# Left out: the dump file's own name, and SHLVL, which the update script's bash exports when it
# hands over to the new launcher.
clean() { grep -v -e '^MURVEK_ENV_DUMP=' -e '^SHLVL=' "$1" | sort; }
extra=$(comm -13 <(clean "$work/env-base.txt") <(clean "$work/env-game.txt"))
missing=$(comm -23 <(clean "$work/env-base.txt") <(clean "$work/env-game.txt"))
if [[ -n "$extra$missing" ]]; then
  echo "game environment differs from the player's:"
  echo "  added or changed: $extra"
  echo "  missing: $missing"
  fail "the game sees the image's variables"
fi
echo "the game sees exactly the player's environment and working folder ($(wc -l <"$work/env-game.txt") variables)"
echo "PASS"
