#!/usr/bin/env bash
# Builds MurvekLauncher_linux.AppImage: the AppDir (build-appdir.sh) as zstd squashfs appended
# to our runtime.
# usage: build-appimage.sh --launcher <file> --runtime <file> --version <text> --work <dir>
#                          --icons <dir> --download-base <url> --out <file> [--block-size 1M|128K]
# The version (the launcher's MURVEK_LAUNCHER_VERSION) is written into the runtime, where
# murvek-publish reads it when it publishes the image.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
block=1M
while (($#)); do
  case $1 in
    --launcher) launcher=$2; shift 2 ;;
    --runtime) runtime=$2; shift 2 ;;
    --version) version=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --block-size) block=$2; shift 2 ;;
    --icons) icons=$2; shift 2 ;;
    --download-base) base=$2; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
[[ -n ${version:-} ]] || { echo "build-appimage.sh: --version is missing" >&2; exit 2; }
[[ -n ${base:-} && -n ${icons:-} ]] || {
  echo "build-appimage.sh: --download-base and --icons are needed" >&2
  exit 2
}

appdir=$work/AppDir
"$here/build-appdir.sh" --launcher "$launcher" --appdir "$appdir"
"$here/desktop-files.sh" --appdir "$appdir" --icons "$icons" --version "$version" \
  --download-base "$base"

# The build time recorded in the image tells a newer image from an older one when the runtime
# cleans its cache.
image=$work/MurvekLauncher.squashfs
rm -f "$image"
mksquashfs "$appdir" "$image" -comp zstd -Xcompression-level 19 -b "$block" -all-root \
  -noappend -no-xattrs -quiet -processors "$(($(nproc) > 6 ? 6 : $(nproc)))" >/dev/null

cp "$runtime" "$work/runtime"
"$here/runtime/stamp-version.sh" "$work/runtime" "$version"
# AppImage update tools fetch the .zsync that murvek-publish writes beside the image.
"$here/runtime/stamp-section.sh" "$work/runtime" .upd_info \
  "zsync|$base/MurvekLauncher_linux.AppImage.zsync"
cat "$work/runtime" "$image" >"$out.tmp"
chmod 755 "$out.tmp"
mv "$out.tmp" "$out"
echo "$(basename "$out"): $(($(stat -c %s "$out") / 1048576)) MiB" \
  "(runtime $(stat -c %s "$runtime") bytes, $block blocks)"
