#ifndef MURVEK_RUNTIME_EXTRACT_H
#define MURVEK_RUNTIME_EXTRACT_H

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

typedef struct sqfs sqfs;

// Opens the squashfs appended to `path` at `offset`; NULL with a message on stderr on failure.
sqfs* image_open(const char* path, uint64_t offset);
void image_close(sqfs* fs);

// Bytes of the squashfs image proper (without padding) and its build time.
uint64_t image_bytes_used(const sqfs* fs);
uint32_t image_mkfs_time(const sqfs* fs);

// Writes the whole tree into the existing folder `dest`. With `replace`, files already there are
// replaced (for extracting into a folder the user names); else `dest` must be empty. Returns 0,
// or an errno value with a message on stderr.
int image_extract(sqfs* fs, const char* dest, bool replace);

// Writes the entries whose path inside the image matches the shell pattern `pattern` (all with
// NULL), with the folders above them, into `dest`, replacing what is there, and names each
// written path on `names` (when not NULL). Returns 0, or an errno value.
int image_extract_matching(sqfs* fs, const char* dest, const char* pattern, FILE* names);

#endif
