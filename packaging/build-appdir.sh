#!/usr/bin/env bash
# Builds the launcher's application folder (AppDir) from its own build: the launcher, WebKit's
# helper programs and injected bundle, the library closure of all of them less what every
# desktop provides, the modules GTK and GIO load, compiled GLib schemas and AppRun.
# usage: build-appdir.sh --launcher <murvek-launcher> --appdir <folder>
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
launcher=
appdir=
while (($#)); do
  case $1 in
    --launcher) launcher=$2; shift 2 ;;
    --appdir) appdir=$2; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
[[ -x $launcher && -n $appdir ]] || { echo "usage: $0 --launcher <file> --appdir <dir>" >&2; exit 2; }

sys=/usr/lib/x86_64-linux-gnu
webkit_dir=$sys/webkit2gtk-4.1
lib=$appdir/usr/lib
wk=$lib/webkit2gtk-4.1

# Libraries that must be the host's: the GPU driver stack and what it links, X11/xcb, fontconfig
# (its configuration and caches are the host's), expat, zlib and ALSA.
host_provided=(
  libGL.so.1 libEGL.so.1 libGLESv2.so.2 libGLX.so.0 libGLdispatch.so.0 libOpenGL.so.0
  libdrm.so.2 libgbm.so.1
  libX11.so.6 libX11-xcb.so.1 libxcb.so.1 libXau.so.6 libXdmcp.so.6
  libfontconfig.so.1 libexpat.so.1 libz.so.1 libasound.so.2
)
# The C and C++ runtimes travel in folders of their own; AppRun puts each on the search path only
# when the host's is older (a host's GPU driver may need the host's newer one).
glibc_libs=(ld-linux-x86-64.so.2 libc.so.6 libm.so.6 libdl.so.2 libpthread.so.0 librt.so.1
  libresolv.so.2 libutil.so.1 libanl.so.1 libmvec.so.1 libnss_files.so.2 libnss_dns.so.2
  libnss_compat.so.2)
cxx_libs=(libstdc++.so.6 libgcc_s.so.1)

# Linked, but only used by features the page never touches: speech voices and AV1 encoders
# (AVIF images still decode through dav1d). Each is replaced by a stub of the same name whose
# functions fail, or dropped when nothing imports from it.
left_out_patterns=('libflite_cmu_*' libaom.so.3 libSvtAv1Enc.so.1 librav1e.so.0 libgav1.so.1)

# gdk-pixbuf decodes PNG and JPEG itself; these loaders have no further dependencies except SVG,
# which symbolic icons of the host's icon theme need.
pixbuf_loaders=(ani bmp gif icns ico pnm qtif svg tga xbm xpm)
# GSettings through dconf, TLS for GIO, GNOME's proxy settings.
gio_modules=(libdconfsettings.so libgiognutls.so libgiognomeproxy.so)

is_host_provided() {
  local n
  for n in "${host_provided[@]}" "${glibc_libs[@]}" "${cxx_libs[@]}"; do
    [[ $1 == "$n" ]] && return 0
  done
  return 1
}
is_left_out() {
  local p
  for p in "${left_out_patterns[@]}"; do
    # shellcheck disable=SC2053
    [[ $1 == $p ]] && return 0
  done
  return 1
}
needed() { readelf -d -W "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
is_elf() { [[ $(head -c4 "$1" | od -An -c | tr -d ' ') == 177ELF ]]; }

rm -rf "$appdir"
mkdir -p "$appdir/usr/bin" "$wk/injected-bundle" "$lib/gio/modules" "$lib/gtk-3.0/3.0.0" \
  "$lib/gstreamer-1.0" "$lib/glib-2.0" "$appdir/usr/share/glib-2.0/schemas"

# --- programs and modules
strip --strip-unneeded -o "$appdir/usr/bin/murvek-launcher" "$launcher"
for p in WebKitWebProcess WebKitNetworkProcess WebKitGPUProcess; do
  [[ -e $webkit_dir/$p ]] && cp "$webkit_dir/$p" "$wk/"
done
cp "$webkit_dir/injected-bundle/libwebkit2gtkinjectedbundle.so" "$wk/injected-bundle/"
for l in "${pixbuf_loaders[@]}"; do
  cp "$sys/gdk-pixbuf-2.0/2.10.0/loaders/libpixbufloader-$l.so" "$lib/"
done
for m in "${gio_modules[@]}"; do cp "$sys/gio/modules/$m" "$lib/gio/modules/"; done
cp "$sys/glib-2.0/gio-launch-desktop" "$lib/glib-2.0/"

# --- the library closure
declare -A where=() seen=() stubbed=()
roots=()
while IFS= read -r -d '' f; do is_elf "$f" && roots+=("$f"); done \
  < <(find "$appdir" -type f -print0)
for r in "${roots[@]}"; do
  while read -r soname _ path _; do
    [[ $path == /* ]] && where[$soname]=$path
  done < <(ldd "$r" | grep '=>')
done
queue=("${roots[@]}")
while ((${#queue[@]})); do
  obj=${queue[0]}
  queue=("${queue[@]:1}")
  for dep in $(needed "$obj"); do
    [[ -n ${seen[$dep]:-} ]] && continue
    seen[$dep]=1
    is_host_provided "$dep" && continue
    if is_left_out "$dep"; then stubbed[$dep]=1; continue; fi
    src=${where[$dep]:-}
    [[ -n $src ]] || { echo "cannot find $dep (needed by $obj)" >&2; exit 1; }
    cp -L "$src" "$lib/$dep"
    chmod 644 "$lib/$dep"
    queue+=("$lib/$dep")
  done
done

# --- stubs for the left-out libraries
bundled=()
while IFS= read -r -d '' f; do is_elf "$f" && bundled+=("$f"); done < <(find "$appdir" -type f -print0)
imports=$(for f in "${bundled[@]}"; do nm -D --undefined-only "$f" | awk '{print $2}'; done |
  sed 's/@.*//' | sort -u)
stub_dir=$(mktemp -d)
trap 'rm -rf "$stub_dir"' EXIT
for dep in "${!stubbed[@]}"; do
  users=$(for f in "${bundled[@]}"; do needed "$f" | grep -qxF "$dep" && echo "$f"; done || true)
  syms=$(nm -D --defined-only "${where[$dep]}" | awk '$2 ~ /[TtWi]/ {print $3}' | sed 's/@.*//' |
    sort -u | comm -12 - <(echo "$imports"))
  data=$(nm -D --defined-only "${where[$dep]}" | awk '$2 !~ /[TtWi]/ {print $3}' | sed 's/@.*//' |
    sort -u | comm -12 - <(echo "$imports"))
  [[ -z $data ]] || { echo "cannot stub $dep: data imported from it: $data" >&2; exit 1; }
  if [[ -z $syms ]]; then
    for u in $users; do patchelf --remove-needed "$dep" "$u"; done
    continue
  fi
  {
    echo "/* Stands in for $dep: the page uses none of it. */"
    for s in $syms; do echo "void* $s(void) { return 0; }"; done
  } >"$stub_dir/$dep.c"
  cc -shared -fPIC -O2 -Wl,-soname,"$dep" -o "$lib/$dep" "$stub_dir/$dep.c"
done

# --- WebKit starts its helpers by bare name, found through PATH (set by AppRun)
python3 - "$lib/libwebkit2gtk-4.1.so.0" "$webkit_dir" <<'EOF'
import sys
path, folder = sys.argv[1], sys.argv[2].encode() + b"\0"
data = bytearray(open(path, "rb").read())
count = data.count(folder)
if count != 1:
    sys.exit(f"{path}: expected the helper folder {sys.argv[2]} exactly once, found {count}")
at = data.find(folder)
data[at:at + len(folder)] = bytes(len(folder))
open(path, "wb").write(data)
EOF

# --- the C and C++ runtimes, for hosts whose own are older (AppRun decides)
mkdir -p "$lib/glibc" "$lib/libstdc++" "$lib/libgcc_s" "$lib/via-loader" "$lib/gpu-compat"
for l in "${glibc_libs[@]}"; do cp -L "/lib/x86_64-linux-gnu/$l" "$lib/glibc/"; done
cp -L "$sys/libstdc++.so.6" "$lib/libstdc++/"
cp -L /lib/x86_64-linux-gnu/libgcc_s.so.1 "$lib/libgcc_s/"
cxx_real=$(readlink -f "$sys/libstdc++.so.6")
{
  echo "glibc_version=$(getconf GNU_LIBC_VERSION | sed 's/^glibc //')"
  echo "libstdcxx_version=${cxx_real##*/libstdc++.so.6.0.}"
  echo "libgcc_version=$(grep -ao 'GCC_[0-9][0-9.]*' "$lib/libgcc_s/libgcc_s.so.1" | sed 's/^GCC_//' |
    sort -t. -k1,1n -k2,2n -k3,3n | tail -n1)"
} >"$lib/runtime-versions"
# Helpers that WebKit and GIO start by name, run through the image's loader when AppRun uses it.
for p in webkit2gtk-4.1/WebKitWebProcess webkit2gtk-4.1/WebKitNetworkProcess \
  webkit2gtk-4.1/WebKitGPUProcess glib-2.0/gio-launch-desktop; do
  [[ -e $lib/$p ]] || continue
  printf '%s\n' '#!/bin/sh' \
    'exec "$MURVEK_LOADER" --library-path "$MURVEK_LOADER_PATH" \' \
    "  \${MURVEK_LOADER_PRELOAD:+--preload \"\$MURVEK_LOADER_PRELOAD\"} \"\${0%/*}/../$p\" \"\$@\"" \
    >"$lib/via-loader/${p##*/}"
  chmod 755 "$lib/via-loader/${p##*/}"
done
cc -shared -fPIC -O2 -Wall -Wextra -o "$lib/gpu-compat/libmurvek-gpu-compat.so" \
  "$here/gpu-compat.c"

# --- data GTK and xkbcommon would otherwise take from the host: the MIME database gdk-pixbuf
# recognises images through, keyboard descriptions, and the icons GTK draws itself
mkdir -p "$appdir/usr/share/mime" "$appdir/usr/share/X11"
for f in mime.cache globs globs2 magic aliases subclasses types generic-icons icons \
  XMLnamespaces treemagic version; do
  [[ -e /usr/share/mime/$f ]] && cp "/usr/share/mime/$f" "$appdir/usr/share/mime/"
done
cp -a /usr/share/X11/xkb "$appdir/usr/share/X11/"
adwaita=/usr/share/icons/Adwaita
icons=$appdir/usr/share/icons/Adwaita
mkdir -p "$icons"
cp "$adwaita/index.theme" "$icons/"
{
  strings "$lib/libgtk-3.so.0" | grep -E '^[a-z0-9-]+-symbolic$'
  printf '%s\n' image-missing folder folder-documents folder-download user-home user-desktop \
    text-x-generic application-x-executable inode-directory drive-harddisk
} | sort -u | while read -r name; do
  find "$adwaita/scalable" "$adwaita/16x16" "$adwaita/24x24" "$adwaita/32x32" "$adwaita/48x48" \
    \( -name "$name.svg" -o -name "$name.png" -o -name "$name.symbolic.png" \) -print
done | while read -r f; do install -D -m 644 "$f" "$icons/${f#"$adwaita"/}"; done

# --- relative search paths; the C and C++ runtimes stay as they are
while IFS= read -r -d '' f; do
  is_elf "$f" || continue
  case $f in "$lib"/glibc/* | "$lib"/libstdc++/* | "$lib"/libgcc_s/*) continue ;; esac
  rel=$(realpath --relative-to="$(dirname "$f")" "$lib")
  [[ $rel == . ]] && rpath='$ORIGIN' || rpath="\$ORIGIN/$rel"
  patchelf --set-rpath "$rpath" "$f"
done < <(find "$appdir" -type f -print0)

# --- module caches, schemas, input methods
# Loader paths in the cache are bare names: dlopen finds them beside libgmodule through its
# RUNPATH, wherever the folder lies.
"$sys/gdk-pixbuf-2.0/gdk-pixbuf-query-loaders" "$lib"/libpixbufloader-*.so |
  sed "s|^\"$lib/|\"|" >"$lib/gdk-pixbuf-loaders.cache"
grep -q "^\"/.*\.so\"$" "$lib/gdk-pixbuf-loaders.cache" && { echo "absolute path in loaders cache" >&2; exit 1; }
"$sys/glib-2.0/gio-querymodules" "$lib/gio/modules"
for pkg in libgtk-3-common gsettings-desktop-schemas; do
  dpkg -L "$pkg" | grep -E '^/usr/share/glib-2.0/schemas/.*\.(xml|override)$' |
    xargs -r cp -t "$appdir/usr/share/glib-2.0/schemas/"
done
glib-compile-schemas --strict "$appdir/usr/share/glib-2.0/schemas"
# No input-method modules: GTK's built-in one, never the host's (built for another GTK).
echo "# no input-method modules" >"$lib/gtk-3.0/3.0.0/immodules.cache"

# --- AppRun (the desktop entry, metainfo and icons: desktop-files.sh)
install -m 755 "$here/appdir/AppRun" "$appdir/AppRun"

echo "AppDir: $(du -sm "$appdir" | cut -f1) MiB, $(ls "$lib" | wc -l) entries in usr/lib," \
  "stubs for: ${!stubbed[*]}"
