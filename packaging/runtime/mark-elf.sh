#!/bin/sh
# Writes the image-type bytes "AI", 2 into the ELF identification padding at offset 8.
set -eu
printf 'AI\002' | dd of="$1" bs=1 seek=8 count=3 conv=notrunc status=none
