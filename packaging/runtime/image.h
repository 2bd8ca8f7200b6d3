#ifndef MURVEK_RUNTIME_IMAGE_H
#define MURVEK_RUNTIME_IMAGE_H

#include <stddef.h>
#include <stdint.h>

// Where the appended squashfs starts: the end of the runtime's own ELF file (its section
// header table or its last section, whichever lies later). 0 when `fd` is no usable ELF.
uint64_t image_offset(int fd);

// XXH64 of a memory block; `seed` 0 for the plain hash.
uint64_t xxh64(const void* data, size_t len, uint64_t seed);

// The content hash of `len` bytes of `fd` from `offset`: XXH64 over the XXH64 digests of its
// 8 MiB chunks, which several threads read and hash at once. Returns 0 on success.
int hash_file_range(int fd, uint64_t offset, uint64_t len, uint64_t* out);

#endif
