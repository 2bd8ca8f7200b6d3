#!/usr/bin/env bash
# Builds the launcher and starts it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/deps.sh" build
build="$root/build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMURVEK_BUILD_TESTS=OFF
cmake --build "$build" -j"$(nproc)" --target murvek-launcher
exec "$build/murvek-launcher"
