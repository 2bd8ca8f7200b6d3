#ifndef MURVEK_RUNTIME_FSUTIL_H
#define MURVEK_RUNTIME_FSUTIL_H

#include <sys/types.h>

// Creates `path` and its missing parents with `mode`; an existing folder is fine. 0 or errno.
int make_dirs(const char* path, mode_t mode);

// Removes `path` and everything below it without following symbolic links. 0 or errno.
int remove_tree(const char* path);

// "<a>/<b>" in fresh memory; NULL only when memory runs out.
char* join_path(const char* a, const char* b);

// Where temporary folders go: $TMPDIR when it is an absolute path, else /tmp.
const char* temp_parent(void);

// How many processors this process may run on (its affinity, which containers and `taskset`
// narrow), at least 1.
int usable_processors(void);

#endif
