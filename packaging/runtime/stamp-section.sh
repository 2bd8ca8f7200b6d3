#!/bin/sh
# Writes a text into one of the runtime's reserved ELF sections (NUL-padded): the update
# information into .upd_info, a signature into .sha256_sig.
# usage: stamp-section.sh <runtime or image> <section> <text>
set -eu
exec python3 - "$1" "$2" "$3" <<'PY'
import struct, sys
path, wanted, text = sys.argv[1], sys.argv[2].encode(), sys.argv[3].encode()
with open(path, "r+b") as f:
    elf = f.read(1 << 20)
    if elf[:4] != b"\x7fELF" or elf[4] != 2:
        sys.exit(f"{path}: not a 64-bit ELF file")
    shoff, = struct.unpack_from("<Q", elf, 0x28)
    entsize, count, names = struct.unpack_from("<HHH", elf, 0x3A)
    f.seek(shoff)
    table = f.read(entsize * count)
    section = lambda i: struct.unpack_from("<IIQQQQIIQQ", table, i * entsize)
    strtab = section(names)[4]
    f.seek(strtab)
    strings = f.read(section(names)[5])
    for i in range(count):
        s = section(i)
        if strings[s[0]:strings.index(b"\0", s[0])] == wanted:
            offset, size = s[4], s[5]
            if len(text) >= size or b"\0" in text:
                sys.exit(f"{len(text)} bytes do not fit the {size}-byte section {wanted.decode()}")
            f.seek(offset)
            f.write(text.ljust(size, b"\0"))
            break
    else:
        sys.exit(f"{path}: no {wanted.decode()} section")
PY
