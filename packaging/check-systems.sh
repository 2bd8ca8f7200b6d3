#!/usr/bin/env bash
# Runs the AppImage as players on other systems would: in minimal chroots of Debian 11, Debian 12
# without MIME database and icon theme, Debian 12 with Debian 11's harfbuzz and freetype (what
# Ubuntu 22.04 and Mint 21 ship) and Debian 13, each with only a bare desktop's libraries and
# software GL, on an Xvfb display of its own. In each: the window opens and draws the page, a
# click on INSTALLIEREN opens the folder chooser, the game installs from the local download server
# and starts. Then one Wayland start under weston in Debian 12, which has no keyboard data.
#   packaging/check-systems.sh BUILD_DIR [PORT]
# BUILD_DIR: configured with -DMURVEK_DOWNLOAD_BASE_URL=https://127.0.0.1:PORT/downloads, targets
# appimage, murvek_download_server and murvek-publish built. Needs root, debootstrap, Xvfb,
# xdotool, ImageMagick, weston. The chroots are kept in $MURVEK_CHROOT_CACHE
# (/var/cache/murvek-chroots) and made again only when missing or unfinished.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "$1")
port=${2:-47561}
image=$build/MurvekLauncher_linux.AppImage
cache=${MURVEK_CHROOT_CACHE:-/var/cache/murvek-chroots}
[[ -f $image ]] || { echo "no AppImage at $image"; exit 2; }
# One run at a time: the chroots and the server's port are shared.
exec {lock}>/tmp/murvek-systems.lock
flock "$lock"
mirror=$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -n1)
mirror=${mirror:-http://deb.debian.org/debian}

# A bare desktop's libraries, as on a player's machine; GTK, WebKitGTK, the MIME database, icon
# themes and keyboard data are left out on purpose.
host_pkgs=libc6,libstdc++6,libgl1,libegl1,libgles2,libgl1-mesa-dri,libx11-6,libxcb1
host_pkgs+=,libwayland-client0,fontconfig,libfreetype6,libharfbuzz0b,libfribidi0,libexpat1,zlib1g
host_pkgs+=,fonts-dejavu-core
systems=(debian11 debian12 debian12-old-text debian13)
declare -A suite=([debian11]=bullseye [debian12]=bookworm [debian13]=trixie)
declare -A sound=([debian11]=libasound2 [debian12]=libasound2 [debian13]=libasound2t64)

work=$(mktemp -d /tmp/murvek-systems.XXXXXX)
pids=()
finish() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  unmount_below "$cache"
  rm -rf "$work"
}
trap finish EXIT
# Only what this script mounts lies below the cache folder; also what an interrupted run left.
unmount_below() {
  local m
  awk -v p="$1/" 'index($2, p) == 1 {print $2}' /proc/self/mounts | sort -r |
    while read -r m; do umount -l "$m" 2>/dev/null || true; done
}

# --- the chroots, each made once: debootstrap into <name>.new, renamed when complete
make_base() {  # make_base NAME
  local name=$1 dir=$cache/$1
  [[ -e $dir/.complete ]] && return 0
  unmount_below "$dir.new"
  rm -rf "$dir.new"
  debootstrap --variant=minbase --include="$host_pkgs,${sound[$name]}" "${suite[$name]}" \
    "$dir.new" "$mirror" >"$cache/$name.log" 2>&1 || { tail -n 5 "$cache/$name.log"; return 1; }
  touch "$dir.new/.complete"
  rm -rf "$dir"
  mv "$dir.new" "$dir"
}
make_old_text() {  # Debian 12 with Debian 11's text libraries in place of its own
  local dir=$cache/debian12-old-text deb
  [[ -e $dir/.complete ]] && return 0
  rm -rf "$dir.new"
  cp -a "$cache/debian12" "$dir.new"
  rm -f "$dir.new/.complete" "$dir.new"/usr/lib/x86_64-linux-gnu/lib{harfbuzz,freetype}.so.*
  for deb in "$cache"/debian11/var/cache/apt/archives/lib{harfbuzz0b,freetype6}_*.deb; do
    dpkg-deb -x "$deb" "$dir.new"
  done
  chroot "$dir.new" /sbin/ldconfig
  touch "$dir.new/.complete"
  rm -rf "$dir"
  mv "$dir.new" "$dir"
}
mkdir -p "$cache"
t0=$SECONDS
made=()
for s in debian11 debian12 debian13; do
  [[ -e $cache/$s/.complete ]] && continue
  made+=("$s")
  make_base "$s" &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p" || { echo "debootstrap failed"; exit 1; }; done
pids=()
make_old_text
((${#made[@]})) && echo "made chroots ${made[*]} in $((SECONDS - t0)) s (in $cache)"

# --- the release: a game that runs on a bare system (static, writes a marker), and this image
serve=$work/serve
mkdir -p "$work/game" "$serve"
cat >"$work/game.c" <<'EOF'
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
extern char** environ;
int main(void) {
  char cwd[4096], path[4200];
  snprintf(path, sizeof path, "%s/game-started.txt", getenv("HOME") ? getenv("HOME") : "/tmp");
  FILE* f = fopen(path, "w");
  if (!f) return 1;
  fprintf(f, "started in %s\n", getcwd(cwd, sizeof cwd) ? cwd : "?");
  for (char** e = environ; *e; ++e) fprintf(f, "%s\n", *e);
  return fclose(f) != 0;
}
EOF
cc -static -O2 -o "$work/game/MurvekLite.x86_64" "$work/game.c"
"$build/tools/murvek-publish" game --from "$work/game" --version 0.1.0 --out "$serve" >/dev/null
"$build/tools/murvek-publish" launcher --appimage "$image" --out "$serve" >/dev/null
"$build/tools/murvek_download_server" --root "$serve" --port "$port" --cert-dir "$work/certs" \
  >"$work/server.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q "clients must trust" "$work/server.log" && break; sleep 0.1; done
ca=$(sed -n 's/.*SSL_CERT_FILE=\(.*\))$/\1/p' "$work/server.log")
[[ -f $ca ]] || { echo "the download server did not start: $(cat "$work/server.log")"; exit 1; }

# --- one system: its own display, the player's home in the chroot, the four steps
check_one() {  # check_one NAME -> lines "NAME step result" in $work/NAME.result
  local name=$1 dir=$cache/$1 out=$work/$1 fd display win
  mkdir -p "$out"
  local home=$dir/home/spieler
  rm -rf "$home"
  mkdir -p "$home/Meine Spiele" "$home/Spiele"
  cp "$image" "$home/Meine Spiele/MurvekLauncher_linux.AppImage"
  cp "$ca" "$home/ca.pem"
  for d in proc dev tmp/.X11-unix; do
    mkdir -p "$dir/$d"
    mountpoint -q "$dir/$d" || mount --bind "/$d" "$dir/$d"
  done
  exec {fd}<> <(:)
  Xvfb -displayfd "$fd" -screen 0 1280x800x24 -nolisten tcp >"$out/xvfb.log" 2>&1 &
  local xvfb=$!
  read -r -t 30 display <&"$fd" || { echo "$name display NO" >"$out/result"; return; }
  export DISPLAY=":$display"
  say() { echo "$name $1 $2" >>"$out/result"; }
  chroot "$dir" /usr/bin/env -i HOME=/home/spieler DISPLAY="$DISPLAY" LANG=C.UTF-8 \
    PATH=/usr/local/bin:/usr/bin:/bin SSL_CERT_FILE=/home/spieler/ca.pem \
    "/home/spieler/Meine Spiele/MurvekLauncher_linux.AppImage" >"$out/launcher.log" 2>&1 &
  local launcher=$!
  local t=$SECONDS
  win=$(timeout 120 xdotool search --sync --onlyvisible --name '^Murvek Launcher$' 2>/dev/null |
    head -n1) || true
  if [[ -z $win ]]; then
    say opens "NO: $(tail -n 3 "$out/launcher.log" | tr '\n' ' ')"
    kill "$launcher" "$xvfb" 2>/dev/null || true
    return
  fi
  say opens "yes ($((SECONDS - t)) s)"
  sleep 5  # the page asks the server for the game's version
  timeout 20 import -window "$win" "$out/page.png" || true
  local sd
  sd=$(convert "$out/page.png" -colorspace Gray -format '%[fx:standard_deviation]' info: \
    2>/dev/null) || sd=0
  awk "BEGIN {exit !($sd > 0.03)}" && say draws yes || say draws "NO (blank page)"
  # INSTALLIEREN sits at the right end of the bottom bar
  eval "$(xdotool getwindowgeometry --shell "$win")"
  local bx=$((X + WIDTH - 28 - 97)) by=$((Y + HEIGHT - 28 - 32)) chooser
  xdotool mousemove "$bx" "$by" click 1
  chooser=$(timeout 30 xdotool search --sync --onlyvisible --name '^Installationsort wählen$' \
    2>/dev/null | head -n1) || true
  if [[ -z $chooser ]]; then
    say chooser NO
  else
    say chooser yes
    xdotool windowfocus --sync "$chooser"
    xdotool key --clearmodifiers ctrl+l
    xdotool type --delay 10 "/home/spieler/Spiele/Murvek Lite"
    sleep 0.5
    xdotool key Return
    local game="$home/Spiele/Murvek Lite/MurvekLite.x86_64"
    for _ in $(seq 600); do [[ -x $game ]] && break; sleep 0.1; done
    sleep 2
    if [[ -x $game ]]; then say installs yes; else say installs NO; fi
    xdotool mousemove "$bx" "$by" click 1  # SPIELEN
    for _ in $(seq 300); do [[ -s $home/game-started.txt ]] && break; sleep 0.1; done
    if [[ -s $home/game-started.txt ]]; then say "game starts" yes; else say "game starts" NO; fi
    # The game sees the player's environment, none of the image's loader or library settings.
    local leaked
    leaked=$(grep -E '^(MURVEK_|LD_LIBRARY_PATH=|LD_PRELOAD=|XKB_CONFIG_ROOT=|APPDIR=|APPIMAGE=)' \
      "$home/game-started.txt" | cut -d= -f1 | tr '\n' ' ') || true
    grep -qx 'PATH=/usr/local/bin:/usr/bin:/bin' "$home/game-started.txt" || leaked+="PATH"
    if [[ -z $leaked ]]; then say "game env" "the player's"; else say "game env" "NO: $leaked"; fi
  fi
  timeout 20 import -window "$win" "$out/end.png" 2>/dev/null || true
  grep -E 'CRITICAL|ERROR|error while loading' "$out/launcher.log" | head -n 3 |
    sed "s/^/$name log: /" >>"$out/result" || true
  kill "$launcher" 2>/dev/null || true
  wait "$launcher" 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
}

# A Wayland desktop without keyboard data: weston's headless back end, the launcher with no X.
check_wayland() {
  local name=debian12 dir=$cache/debian12 out=$work/wayland
  mkdir -p "$out" "$dir/run/wl"
  chmod 700 "$out"
  mountpoint -q "$dir/run/wl" || mount --bind "$out" "$dir/run/wl"
  XDG_RUNTIME_DIR=$out weston --backend=headless-backend.so --use-pixman --socket=wayland-murvek \
    --idle-time=0 >"$out/weston.log" 2>&1 &
  local weston=$!
  for _ in $(seq 100); do [[ -S $out/wayland-murvek ]] && break; sleep 0.1; done
  chroot "$dir" /usr/bin/env -i HOME=/home/spieler LANG=C.UTF-8 PATH=/usr/bin:/bin \
    XDG_RUNTIME_DIR=/run/wl WAYLAND_DISPLAY=wayland-murvek GDK_BACKEND=wayland \
    "/home/spieler/Meine Spiele/MurvekLauncher_linux.AppImage" >"$out/launcher.log" 2>&1 &
  local launcher=$!
  sleep 20
  local r
  local web=no p exe
  for p in /proc/[0-9]*; do
    exe=$(readlink "$p/exe" 2>/dev/null) || continue
    [[ $exe == "$dir"/home/spieler/.cache/murvek-launcher/*/WebKitWebProcess ]] && web=yes
  done
  if kill -0 "$launcher" 2>/dev/null && [[ $web == yes ]]; then
    r="yes (runs after 20 s, its web process too)"
  elif kill -0 "$launcher" 2>/dev/null; then
    r="NO: no web process after 20 s"
  else
    wait "$launcher" && r="NO: ended" || r="NO: status $?"
    r="$r $(tail -n 2 "$out/launcher.log" | tr '\n' ' ')"
  fi
  ls "$cache/debian12/usr/share/X11/xkb" >/dev/null 2>&1 && r="$r (but the chroot has xkb data)"
  echo "wayland-no-xkb starts $r" >"$out/result"
  kill "$launcher" 2>/dev/null || true
  wait "$launcher" 2>/dev/null || true
  kill "$weston" 2>/dev/null || true
}

t0=$SECONDS
for s in "${systems[@]}"; do
  check_one "$s" &
  pids+=($!)
done
for p in "${pids[@]:1}"; do wait "$p" || true; done
check_wayland
echo "== AppImage on other systems ($((SECONDS - t0)) s; screenshots in $work, kept on failure)"
cat "$work"/*/result
if grep -q ' NO' "$work"/*/result; then
  keep=$build/check-systems
  rm -rf "$keep"
  mkdir -p "$keep"
  for s in "${systems[@]}" wayland; do cp -r "$work/$s" "$keep/" 2>/dev/null || true; done
  echo "FAIL (logs and screenshots in $keep)"
  exit 1
fi
echo PASS
