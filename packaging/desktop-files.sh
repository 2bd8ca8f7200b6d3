#!/usr/bin/env bash
# Puts what desktops and software centres read into an application folder: the desktop entry
# (at the root and in usr/share/applications), the AppStream metainfo, the hicolor icons drawn by
# make_icons, the root icon and .DirIcon. Version, release date and the screenshots' address are
# filled in here.
# usage: desktop-files.sh --appdir <folder> --icons <make_icons --hicolor folder>
#                         --version <text> --download-base <url>
# The release date is today's (UTC), or that of SOURCE_DATE_EPOCH when set.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
id=example.korrin-games.murvek-launcher
while (($#)); do
  case $1 in
    --appdir) appdir=$2; shift 2 ;;
    --icons) icons=$2; shift 2 ;;
    --version) version=$2; shift 2 ;;
    --download-base) base=$2; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
[[ -n ${appdir:-} && -d ${icons:-} && -n ${version:-} && -n ${base:-} ]] || {
  echo "usage: $0 --appdir <dir> --icons <dir> --version <text> --download-base <url>" >&2
  exit 2
}
date=$(date -u -d "@${SOURCE_DATE_EPOCH:-$(date +%s)}" +%F)
fill() { sed -e "s|@VERSION@|$version|g" -e "s|@DATE@|$date|g" -e "s|@DOWNLOAD_BASE@|$base|g" "$1"; }

mkdir -p "$appdir/usr/share/applications" "$appdir/usr/share/metainfo" "$appdir/usr/share/icons"
fill "$here/appdir/$id.desktop" >"$appdir/$id.desktop"
chmod 644 "$appdir/$id.desktop"
ln -sfn "../../../$id.desktop" "$appdir/usr/share/applications/$id.desktop"
fill "$here/appdir/$id.metainfo.xml" | grep -v '^<!-- Filled in' >"$appdir/usr/share/metainfo/$id.metainfo.xml"
rm -rf "$appdir/usr/share/icons/hicolor"
cp -r "$icons/hicolor" "$appdir/usr/share/icons/"
cp "$icons/hicolor/256x256/apps/$id.png" "$appdir/$id.png"
ln -sfn "$id.png" "$appdir/.DirIcon"
