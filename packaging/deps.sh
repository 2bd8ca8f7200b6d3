#!/usr/bin/env bash
# Installs the Debian packages the AppImage needs, when missing (with sudo when not root):
# the launcher's own build packages, the static runtime's libraries, the image tools, and with
# "check" also those of check.sh and bench/appimage_start.sh.
# usage: packaging/deps.sh [build|check]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/deps.sh" build

wanted=(squashfs-tools libsquashfuse-dev libfuse3-dev fuse3 liblz4-dev liblzo2-dev libzstd-dev
  liblzma-dev zlib1g-dev patchelf python3 binutils file)
[[ ${1:-build} == check ]] && wanted+=(debootstrap xvfb xauth xdotool imagemagick bc)

missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
((${#missing[@]} == 0)) && exit 0

echo "Installing missing Debian packages: ${missing[*]}"
sudo_cmd=()
[[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
