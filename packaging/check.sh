#!/usr/bin/env bash
# Shows that MurvekLauncher_linux.AppImage is what it should be: its layout and size, and that it
# starts and shows the page in a minimal Debian 12 without GTK or WebKitGTK (libraries from the
# host only as the AppDir's host list says), twice at once, and after its file was replaced.
# usage: packaging/check.sh [AppImage] [chroot folder]
# Needs root (chroot, mounts), debootstrap, Xvfb, xdotool, ImageMagick.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
image=$(realpath "${1:-$root/build/MurvekLauncher_linux.AppImage}")
chroot_dir=${2:-/var/tmp/murvek-appimage/chroot}
[[ -f $image ]] || { echo "no AppImage at $image (cmake --build <dir> --target appimage)"; exit 2; }

host_pkgs=libc6,libstdc++6,libgl1,libegl1,libgles2,libx11-6,libxcb1,libwayland-client0,fontconfig
host_pkgs+=,libfreetype6,libharfbuzz0b,libfribidi0,libexpat1,zlib1g,libasound2,fonts-dejavu-core
mirror=$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -n1)
mirror=${mirror:-http://deb.debian.org/debian}
convert=/usr/bin/convert

work=$(mktemp -d /tmp/murvek-check.XXXXXX)
mounted=()
pids=()
xvfb_pid=
finish() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[i]}" 2>/dev/null || true; done
  rm -rf "$work"
}
trap finish EXIT
result() { printf '%-58s %s\n' "$1" "$2"; }

echo "== The file"
file "$image"
result "bytes at offset 8" "$(od -An -tx1 -j8 -N3 "$image" | xargs)  (41 49 02 = AppImage type 2)"
readelf -S -W "$image" | grep -E '^\s+\[' | awk '{print "  " $0}'
size=$(stat -c %s "$image")
result "size" "$(awk "BEGIN {printf \"%.1f MiB (goal: under 80 MiB)\", $size / 1048576}")"
offset=$("$image" --appimage-offset)
result "squashfs offset" "$offset"
tail -c +"$((offset + 1))" "$image" >"$work/image.sqfs"
unsquashfs -s "$work/image.sqfs" | grep -E 'Compression|Block size|Filesystem size|Number of inodes' |
  sed 's/^/  /'
(cd "$work" && "$image" --appimage-extract >/dev/null)
result "AppDir size" "$(du -sm "$work/squashfs-root" | cut -f1) MiB"
versions=$(find "$work/squashfs-root" -type f \( -name '*.so*' -o -perm -u+x \) -exec \
  objdump -T {} + 2>/dev/null | grep -oE '(GLIBC|GLIBCXX)_[0-9.]+' | sort -u || true)
result "highest glibc symbol version (glibc is in the image)" "$(grep GLIBC_ <<<"$versions" | sort -V | tail -n1)"
result "highest libstdc++ symbol version (so is libstdc++)" "$(grep GLIBCXX_ <<<"$versions" | sort -V | tail -n1)"

echo "== Minimal Debian 12 (chroot: $chroot_dir)"
if [[ ! -x $chroot_dir/usr/bin/env ]]; then
  echo "creating it with debootstrap from $mirror (a few minutes)"
  rm -rf "$chroot_dir.new"
  mkdir -p "$(dirname "$chroot_dir")"
  debootstrap --variant=minbase --include="$host_pkgs" bookworm "$chroot_dir.new" "$mirror" \
    >"$work/debootstrap.log" 2>&1 || { tail "$work/debootstrap.log"; exit 1; }
  mv "$chroot_dir.new" "$chroot_dir"
fi
gui=$(chroot "$chroot_dir" dpkg-query -W -f '${Package}\n' | grep -E '^lib(gtk|webkit|javascriptcore|soup|gdk-pixbuf)' || true)
result "GTK/WebKitGTK packages in the chroot" "${gui:-none}"
for d in proc dev tmp/.X11-unix; do
  mkdir -p "$chroot_dir/$d"
  mount --bind "/$d" "$chroot_dir/$d"
  mounted+=("$chroot_dir/$d")
done
home=$chroot_dir/home/spieler
games="$home/Meine Spiele"
rm -rf "$home"
mkdir -p "$games"
cp "$image" "$games/MurvekLauncher_linux.AppImage"
inside="/home/spieler/Meine Spiele/MurvekLauncher_linux.AppImage"

exec {fd}<> <(:)
Xvfb -displayfd "$fd" -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
read -r -t 20 display <&"$fd" || { echo "Xvfb did not start"; exit 1; }
export DISPLAY=":$display"

start() {  # start <log> [VAR=value...]: the AppImage inside the chroot, as the player would
  local log=$1
  shift
  chroot "$chroot_dir" /usr/bin/env -i HOME=/home/spieler DISPLAY="$DISPLAY" LANG=C.UTF-8 \
    PATH=/usr/local/bin:/usr/bin:/bin "$@" "$inside" >"$log" 2>&1 &
  pids+=($!)
}
windows() { xdotool search --onlyvisible --name '^Murvek Launcher$' 2>/dev/null | wc -l; }
wait_windows() {  # wait_windows <count>: seconds until that many windows are mapped, or "none"
  local t0=$SECONDS n
  for _ in $(seq 300); do
    n=$(windows)
    ((n >= $1)) && { echo $((SECONDS - t0)); return 0; }
    sleep 0.1
  done
  echo none
  return 1
}
stop_all() {
  # chroot, env, the runtime and AppRun each exec the next: the started process is the launcher
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pids=()
  for _ in $(seq 50); do (($(windows) == 0)) && break; sleep 0.1; done
}
page_shown() {  # the window shows the styled page, not an empty or white surface
  local id
  id=$(xdotool search --onlyvisible --name '^Murvek Launcher$' | head -n1)
  sleep 3
  import -window "$id" "$1"
  local sd
  sd=$("$convert" "$1" -colorspace Gray -format '%[fx:standard_deviation]' info:)
  awk "BEGIN {exit !($sd > 0.03)}"
}
launcher_pid() {  # on a first start the runtime waits for the launcher as its child
  local p=${pids[0]} c
  for c in $(pgrep -P "$p" || true); do p=$c; done
  echo "$p"
}

start "$work/run1.log"
secs=$(wait_windows 1) || true
result "first start in the chroot: window mapped" "${secs} s"
shot=$(dirname "$image")/appimage-chroot.png
if page_shown "$shot"; then result "page shown (screenshot $shot)" yes; else result "page shown" NO; fi
lp=$(launcher_pid)
if [[ -n $lp ]]; then
  result "launcher runs from" "$(readlink "/proc/$lp/exe" | sed "s|$chroot_dir||")"
  envs=$(tr '\0' '\n' <"/proc/$lp/environ")
  result "APPIMAGE seen by the launcher" "$(sed -n 's/^APPIMAGE=//p' <<<"$envs")"
  web=
  for c in $(pgrep -P "$lp" || true); do
    [[ $(readlink "/proc/$c/exe") == */WebKitWebProcess ]] && web=$c
  done
  if [[ -n $web ]]; then
    result "web process runs from" "$(readlink "/proc/$web/exe" | sed "s|$chroot_dir||")"
    host_libs=$(awk '$6 ~ /\.so/ {print $6}' "/proc/$web/maps" | sort -u |
      grep -v '/.cache/murvek-launcher/' | xargs -r -n1 basename | sort -u | tr '\n' ' ')
    echo "  libraries the web process takes from the host: $host_libs"
  fi
fi
stop_all

rm -rf "$home/.cache"
start "$work/twice1.log"
start "$work/twice2.log"
secs=$(wait_windows 2) || true
result "two first starts at once: both windows mapped" "${secs} s"
result "cache folders afterwards" "$(ls "$home/.cache/murvek-launcher" | grep -cE '^[0-9a-f]{16}$')"
stop_all

# Self-update path: the replacement script copies the new file over $APPIMAGE while the old
# launcher still runs, then starts it; the new image gets its own cache folder, the old one goes.
start "$work/old.log"
wait_windows 1 >/dev/null || true
old_dir=$(ls "$home/.cache/murvek-launcher" | grep -E '^[0-9a-f]{16}$')
lp=$(launcher_pid)
target=$(tr '\0' '\n' <"/proc/$lp/environ" | sed -n 's/^APPIMAGE=//p')
(cd "$work" && rm -rf squashfs-root && "$image" --appimage-extract >/dev/null)
echo "next" >"$work/squashfs-root/usr/share/murvek-version-marker"
mksquashfs "$work/squashfs-root" "$work/new.sqfs" -comp zstd -b 1M -all-root -noappend -quiet \
  >/dev/null
head -c "$offset" "$image" >"$work/new.AppImage"
cat "$work/new.sqfs" >>"$work/new.AppImage"
if cp "$work/new.AppImage" "$chroot_dir$target" 2>"$work/cp.err" && chmod +x "$chroot_dir$target"; then
  result "replacing \$APPIMAGE while the launcher runs" ok
else
  result "replacing \$APPIMAGE while the launcher runs" "FAILED: $(cat "$work/cp.err")"
fi
stop_all
start "$work/new.log"
secs=$(wait_windows 1) || true
new_dir=$(ls "$home/.cache/murvek-launcher" | grep -E '^[0-9a-f]{16}$' | tr '\n' ' ')
result "the replaced file starts: window mapped" "${secs} s"
result "cache folders: before / after" "$old_dir / $new_dir"
stop_all
