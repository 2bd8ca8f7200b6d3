#!/usr/bin/env python3
# A game-like build folder for the benches: hundreds of files of text that compresses well, noise
# that does not, and half-way assets, the program and version.txt. No size is a multiple of the
# unpacker's 256 KiB buffer. Usage: game_folder.py FOLDER MEGABYTES
import os
import random
import sys

root, total = sys.argv[1], int(sys.argv[2]) * 1024 * 1024
rng = random.Random(42)
words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9)))
         for _ in range(4000)]
written, n = 0, 0
while written < total:
    kind = n % 4
    size = rng.randint(16 * 1024, 2 * 1024 * 1024)
    folder = os.path.join(root, "Data", ["Text", "Textures", "Sounds", "Levels"][kind], f"p{n % 17}")
    os.makedirs(folder, exist_ok=True)
    if kind == 0:
        body = b" ".join(rng.choice(words) for _ in range(size // 6))[:size]
    elif kind == 1:
        body = os.urandom(size)
    else:
        chunk = os.urandom(4096)
        body = b"".join(chunk if rng.random() < 0.5 else bytes(4096) for _ in range(size // 4096))
        body += b"\x01"
    with open(os.path.join(folder, f"asset{n}.bin"), "wb") as f:
        f.write(body)
    written += len(body)
    n += 1
with open(os.path.join(root, "MurvekLite.x86_64"), "wb") as f:
    f.write(os.urandom(8 * 1024 * 1024 + 1))
os.chmod(os.path.join(root, "MurvekLite.x86_64"), 0o755)
with open(os.path.join(root, "version.txt"), "w") as f:
    f.write("1.0.0\n")
print(n + 2, "files")
