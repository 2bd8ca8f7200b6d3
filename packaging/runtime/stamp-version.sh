#!/bin/sh
# Writes the launcher's version into the runtime's .murvek_version section (NUL-padded), where
# murvek-publish reads it. usage: stamp-version.sh <runtime> <version>
set -eu
exec python3 - "$1" "$2" <<'PY'
import struct, sys
path, version = sys.argv[1], sys.argv[2].encode()
with open(path, "r+b") as f:
    elf = f.read()
    if elf[:4] != b"\x7fELF" or elf[4] != 2:
        sys.exit(f"{path}: not a 64-bit ELF file")
    shoff, = struct.unpack_from("<Q", elf, 0x28)
    entsize, count, names = struct.unpack_from("<HHH", elf, 0x3A)
    def section(i):
        return struct.unpack_from("<IIQQQQIIQQ", elf, shoff + i * entsize)
    strtab = section(names)[4]
    for i in range(count):
        s = section(i)
        name = elf[strtab + s[0]:elf.index(b"\0", strtab + s[0])]
        if name == b".murvek_version":
            offset, size = s[4], s[5]
            if not version or len(version) >= size or b"\0" in version:
                sys.exit(f"version {version!r} does not fit the {size}-byte version section")
            f.seek(offset)
            f.write(version.ljust(size, b"\0"))
            break
    else:
        sys.exit(f"{path}: no .murvek_version section")
PY
