#!/usr/bin/env bash
# Installs the Debian packages the launcher needs to build, run and test, when missing.
# usage: tools/deps.sh build|test [MORE-PACKAGES...]
set -euo pipefail

build_pkgs=(build-essential cmake ninja-build pkg-config libgtk-3-dev libwebkit2gtk-4.1-dev
  libcurl4-openssl-dev libssl-dev libzip-dev libzstd-dev liblzma-dev libbz2-dev zlib1g-dev
  libbrotli-dev nlohmann-json3-dev openssl ca-certificates xvfb xauth)
test_pkgs=(googletest libgtest-dev x11-utils xdotool webkit2gtk-driver zip unzip
  libarchive-tools python3 nginx-light curl imagemagick 7zip zstd clang libclang-rt-14-dev
  tinyproxy desktop-file-utils appstream zsync weston xkb-data libfuse3-dev fuse3)
# The durability bench: the same install with its syncs made no-ops.
test_pkgs+=(eatmydata)
# The accessibility test: the accessibility bus, its python reader and the desktop setting.
test_pkgs+=(at-spi2-core python3-pyatspi dbus dconf-gsettings-backend gsettings-desktop-schemas)

mode=${1:-build}
wanted=("${build_pkgs[@]}")
[[ "$mode" == test ]] && wanted+=("${test_pkgs[@]}")
wanted+=("${@:2}")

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
