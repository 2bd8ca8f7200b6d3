#!/bin/sh
# Writes the launcher's version into the runtime's .murvek_version section (NUL-padded), where
# murvek-publish reads it. usage: stamp-version.sh <runtime> <version>
set -eu
# An empty version would fit the section but leave the runtime without one.
if [ -z "$2" ]; then
  echo "version '' does not fit the version section" >&2
  exit 1
fi
exec "$(dirname "$0")/stamp-section.sh" "$1" .murvek_version "$2"
