#ifndef MURVEK_RUNTIME_CACHE_H
#define MURVEK_RUNTIME_CACHE_H

#include <stdint.h>

typedef struct sqfs sqfs;

// Marker that every cache folder of ours holds; cleaning touches nothing without it.
#define CACHE_MARKER ".murvek-runtime"

// The per-user cache base: $XDG_CACHE_HOME (when absolute) or ~/.cache, plus
// "murvek-launcher". NULL without either.
char* cache_base(void);

// The folder holding the image's content, extracted once under `base`/<hash> (into a temporary
// folder beside it, then renamed). On success a shared lock on its marker is held until the
// process runs AppRun, so cleaners of other images leave it alone meanwhile. NULL when the cache
// cannot be used. When this call extracted it, `*fresh_lock` is the descriptor holding an
// exclusive lock on its still empty marker (other starts of the image wait for it), to pass to
// cache_seal once AppRun runs; else -1.
char* cache_prepare(const char* base, sqfs* fs, uint64_t hash, int* fresh_lock);

// Waits until the fresh folder's bytes are on disk, then writes its marker and lets the lock go.
// A folder whose marker was never written is made again by a later start.
void cache_seal(int fresh_lock, uint32_t mkfs_time);

// Removes the folder `name` under `base` once no program runs from it any more (waiting a few
// seconds for that): a first start that failed leaves nothing behind.
void cache_discard(const char* base, const char* name);

// Removes folders of images older than `mkfs_time` that no running program uses, and leftovers
// of interrupted extractions. `keep` is the folder name in use.
void cache_clean(const char* base, const char* keep, uint32_t mkfs_time);

#endif
