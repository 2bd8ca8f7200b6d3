#!/usr/bin/env bash
# Checks what desktops and software centres read from the image, as desktop-files.sh lays it out:
# the validators' verdicts, one identifier everywhere (file names, icon, StartupWMClass, the
# metainfo's id and launchable, the window's class and app_id in the source), the version, every
# icon size with its real dimensions, and the links at the folder's root.
# usage: check-desktop-files.sh <make_icons --hicolor folder> <version>
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
icons=$1
version=$2
id=example.korrin-games.murvek-launcher
work=$(mktemp -d "${TMPDIR:-/tmp}/murvek-desktop-files.XXXXXX")
trap 'rm -rf "$work"' EXIT
app=$work/AppDir

failed=0
check() {
  local what=$1
  shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failed=$((failed + 1)); fi
}
key() { sed -n "s/^$1=//p" "$app/$id.desktop"; }

SOURCE_DATE_EPOCH=1700000000 "$here/desktop-files.sh" --appdir "$app" --icons "$icons" \
  --version "$version" --download-base https://downloads.korrin-games.example/downloads || exit 1
desktop=$app/$id.desktop
metainfo=$app/usr/share/metainfo/$id.metainfo.xml

check "desktop-file-validate has nothing to say" \
  bash -c "out=\$(desktop-file-validate '$desktop' 2>&1); echo \"\$out\"; [[ -z \$out ]]"
# Without the network: the screenshots' address is the release server's.
check "appstreamcli validate: no errors, no warnings" \
  bash -c "out=\$(appstreamcli validate --no-net --no-color '$metainfo' 2>&1); echo \"\$out\";
           ! grep -q '^[EW]:' <<<\"\$out\""
check "the metainfo is well-formed (strict parser)" \
  python3 -c "import xml.etree.ElementTree as E, sys; E.parse(sys.argv[1])" "$metainfo"

check "StartupWMClass, Icon and the file name are the identifier" \
  test "$(key StartupWMClass) $(key Icon)" = "$id $id"
check "X-AppImage-Version is the launcher's" test "$(key X-AppImage-Version)" = "$version"
check "Comment in English and German" test -n "$(key Comment)" -a -n "$(key 'Comment\[de\]')"
check "Keywords" test -n "$(key Keywords)"
# The window takes its class and app_id from the build's identifier.
check "the window's identifier is the same" \
  grep -q "APP_IDENTIFIER = \"$id\"" "$here/../src/common/build_config.hpp.in"
check "metainfo id, launchable, release and release date" python3 - "$metainfo" "$id" "$version" <<'PY'
import sys, xml.etree.ElementTree as E
root = E.parse(sys.argv[1]).getroot()
_, id_, version = sys.argv[1:]
release = root.find("releases/release")
ok = (root.findtext("id") == id_ and root.findtext("launchable") == id_ + ".desktop"
      and release.get("version") == version and release.get("date") == "2023-11-14"
      and root.find("content_rating").get("type") == "oars-1.1"
      and {s.get("{http://www.w3.org/XML/1998/namespace}lang") for s in root.findall("summary")} == {None, "de"}
      and len(root.findall("screenshots/screenshot")) >= 1)
sys.exit(0 if ok else f"unexpected metainfo: {E.tostring(root)[:300]}")
PY

for s in 16 24 32 48 64 128 256; do
  png=$app/usr/share/icons/hicolor/${s}x$s/apps/$id.png
  check "${s}x$s icon is $s × $s pixels" \
    test "$(python3 -c "import struct,sys; d=open(sys.argv[1],'rb').read(24); print(*struct.unpack('>II', d[16:24]))" "$png" 2>/dev/null)" = "$s $s"
done
svg=$app/usr/share/icons/hicolor/scalable/apps/$id.svg
check "scalable icon is an SVG document" \
  python3 -c "import xml.etree.ElementTree as E, sys; sys.exit(E.parse(sys.argv[1]).getroot().tag != '{http://www.w3.org/2000/svg}svg')" "$svg"
check "usr/share/applications links to the root entry" \
  cmp -s "$app/usr/share/applications/$id.desktop" "$desktop"
check ".DirIcon and the root icon are the 256 one" \
  bash -c "cmp -s '$app/.DirIcon' '$app/usr/share/icons/hicolor/256x256/apps/$id.png' &&
           cmp -s '$app/$id.png' '$app/.DirIcon'"

((failed == 0)) && echo "all passed"
((failed == 0))
