#!/usr/bin/env bash
# Makes DIR/release-signing.key and DIR/release-signing.pub for a demo or test build, once:
# the same files `murvek-publish keygen` writes, made with the openssl tool because the build
# that would contain murvek-publish needs the public key first.
# Usage: tools/release_key.sh DIR [COMMENT]
set -euo pipefail
dir=$1
comment=${2:-demo}
[[ -f "$dir/release-signing.key" && -f "$dir/release-signing.pub" ]] && exit 0
mkdir -p "$dir"
rm -f "$dir/release-signing.key" "$dir/release-signing.pub"
(umask 077 && openssl genpkey -algorithm ed25519 -out "$dir/release-signing.key")
# The raw key is the last 32 bytes of its DER form.
raw=$(openssl pkey -in "$dir/release-signing.key" -pubout -outform DER | tail -c 32 | base64 -w0)
echo "murvek-ed25519 $raw $comment" >"$dir/release-signing.pub"
