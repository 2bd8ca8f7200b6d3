#!/usr/bin/env bash
# Installs the Debian packages the AppImage needs, when missing (with sudo when not root):
# the launcher's own build packages, the static runtime's libraries, the image tools and the data
# the image carries, and with "check" also those of check.sh, check-systems.sh and
# bench/appimage_start.sh.
# usage: packaging/deps.sh [build|check]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
wanted=(squashfs-tools libsquashfuse-dev libfuse3-dev fuse3 liblz4-dev liblzo2-dev libzstd-dev
  liblzma-dev zlib1g-dev patchelf python3 binutils file zsync desktop-file-utils appstream
  xkb-data shared-mime-info adwaita-icon-theme hicolor-icon-theme)
[[ ${1:-build} == check ]] && wanted+=(debootstrap xvfb xauth xdotool imagemagick bc weston
  libc6-dev)

exec "$root/tools/deps.sh" build "${wanted[@]}"
