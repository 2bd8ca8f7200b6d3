#!/usr/bin/env bash
# Builds everything and runs all tests (unit, host, e2e) under a private Xvfb display, then the
# host tests and the e2e flows that need no folder chooser under a private headless weston.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/deps.sh" test

build="$root/build-test"
# The end-to-end tests run their own download server on this loopback port, and their launchers
# take only releases signed with a test key of this build folder.
"$root/tools/release_key.sh" "$build/release-key" e2e
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMURVEK_AUTOMATION=ON \
  -DMURVEK_DOWNLOAD_BASE_URL=https://localhost:47491/downloads \
  -DMURVEK_RELEASE_PUBLIC_KEYS="$build/release-key/release-signing.pub"
cmake --build "$build" -j"$(nproc)"

# One private display for the web-view tests; no test touches the caller's desktop.
exec {fd}<> <(:)
Xvfb -displayfd "$fd" -screen 0 1920x1080x24 -nolisten tcp >"$build/xvfb.log" 2>&1 &
xvfb_pid=$!
trap 'kill $xvfb_pid 2>/dev/null || true' EXIT
read -r -t 20 display <&"$fd" || { echo "Xvfb did not start"; cat "$build/xvfb.log"; exit 1; }
export DISPLAY=":$display"
unset WAYLAND_DISPLAY

# Fuzz harnesses: a clang build of their own, each run for a few seconds (full runs only).
if (($# == 0)); then
  fuzz="$root/build-fuzz"
  CC=clang CXX=clang++ cmake -S "$root" -B "$fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DMURVEK_BUILD_TESTS=OFF -DMURVEK_FUZZ=ON >/dev/null
  cmake --build "$fuzz" --target murvek_fuzz -j"$(nproc)"
  (cd "$fuzz" && ctest --output-on-failure -L fuzz)
fi

# The AppImage on other systems (Debian 11, 12 and 13 in chroots; full runs only): an image of its
# own, pointed at the check's download server.
if (($# == 0)); then
  "$root/packaging/deps.sh" check
  systems="$root/build-systems"
  cmake -S "$root" -B "$systems" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMURVEK_BUILD_TESTS=OFF \
    -DMURVEK_DOWNLOAD_BASE_URL=https://127.0.0.1:47561/downloads >/dev/null
  cmake --build "$systems" --target appimage murvek_download_server murvek-publish -j"$(nproc)"
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" "$root/packaging/check-systems.sh" "$systems" 47561
fi

cd "$build"
jobs=$(( $(nproc) > 8 ? 8 : $(nproc) ))
status=0
ctest --output-on-failure -j"$jobs" --timeout 600 "$@" || status=$?

# The flow through an offline root (full runs only): a launcher built with a root beside its
# release key, its own build folder, after the others have freed the e2e port.
if (($# == 0)); then
  rooted="$root/build-root"
  "$root/tools/release_key.sh" "$rooted/release-key" e2e
  "$root/tools/release_key.sh" "$rooted/root-key" root
  cmake -S "$root" -B "$rooted" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMURVEK_AUTOMATION=ON \
    -DMURVEK_DOWNLOAD_BASE_URL=https://localhost:47491/downloads \
    -DMURVEK_RELEASE_PUBLIC_KEYS="$rooted/release-key/release-signing.pub" \
    -DMURVEK_RELEASE_ROOT_KEYS="$rooted/root-key/release-signing.pub" >/dev/null
  cmake --build "$rooted" -j"$(nproc)"
  (cd "$rooted" && ctest --output-on-failure --timeout 600 -R '^e2e\.rotated_root$') || status=$?
fi

# The web-view tests and the flows without a folder chooser once more under Wayland: Debian's
# weston, headless, drawing with pixman, with no X display in sight.
echo "--- under Wayland (weston, headless backend, pixman renderer)"
runtime_dir=$(mktemp -d "${TMPDIR:-/tmp}/murvek-wayland.XXXXXX")
socket=murvek-test-$$
export XDG_RUNTIME_DIR=$runtime_dir
weston --backend=headless-backend.so --use-pixman --width=1920 --height=1080 --idle-time=0 \
  --socket="$socket" --log="$build/weston.log" </dev/null >/dev/null 2>&1 &
weston_pid=$!
trap 'kill $xvfb_pid $weston_pid 2>/dev/null || true; rm -rf "$runtime_dir"' EXIT
for _ in $(seq 100); do [[ -S $runtime_dir/$socket ]] && break; sleep 0.1; done
[[ -S $runtime_dir/$socket ]] || { echo "weston did not start"; cat "$build/weston.log"; exit 1; }
(
  export WAYLAND_DISPLAY=$socket GDK_BACKEND=wayland MURVEK_SCREENSHOT_DIR=$build/screenshots/wayland
  unset DISPLAY XAUTHORITY
  ctest --output-on-failure -j"$jobs" --timeout 600 -L '^(host|wayland)$' "$@"
) || status=$?
exit "$status"
