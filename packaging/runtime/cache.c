#include "cache.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <limits.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "extract.h"
#include "fsutil.h"

// An interrupted extraction older than this is taken as abandoned.
enum { PARTIAL_MAX_AGE_SECONDS = 60 };

char* cache_base(void) {
  const char* xdg = getenv("XDG_CACHE_HOME");
  if (xdg && xdg[0] == '/') return join_path(xdg, "murvek-launcher");
  const char* home = getenv("HOME");
  if (!home || !home[0]) return NULL;
  char* dot_cache = join_path(home, ".cache");
  char* base = dot_cache ? join_path(dot_cache, "murvek-launcher") : NULL;
  free(dot_cache);
  return base;
}

static int lock_fd(int fd, int op) {
  while (flock(fd, op) != 0) {
    if (errno != EINTR) return -1;
  }
  return 0;
}

static bool read_marker(int fd, uint32_t* mkfs_time) {
  char text[64];
  ssize_t n = pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return false;
  text[n] = '\0';
  return sscanf(text, "murvek-runtime 1 mkfs_time %" SCNu32, mkfs_time) == 1;
}

// Opens and share-locks the marker of a complete folder; -1 when it is missing or was moved
// away while we waited for the lock. `*unsealed` tells a folder whose extraction ended but whose
// marker was never written: its bytes may not have reached the disk.
static int open_ready(const char* dir, bool* unsealed) {
  *unsealed = false;
  char* marker = join_path(dir, CACHE_MARKER);
  if (!marker) return -1;
  int fd = open(marker, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    struct stat held, now;
    uint32_t t;
    if (lock_fd(fd, LOCK_SH) != 0 || fstat(fd, &held) != 0 || stat(marker, &now) != 0 ||
        held.st_dev != now.st_dev || held.st_ino != now.st_ino) {
      close(fd);
      fd = -1;
    } else if (!read_marker(fd, &t)) {
      *unsealed = true;
      close(fd);
      fd = -1;
    }
  }
  free(marker);
  return fd;
}

static uint32_t marker_mkfs_time(const char* dir, bool* ok) {
  *ok = false;
  char* marker = join_path(dir, CACHE_MARKER);
  int fd = marker ? open(marker, O_RDONLY | O_CLOEXEC) : -1;
  free(marker);
  if (fd < 0) return 0;
  uint32_t t = 0;
  *ok = read_marker(fd, &t);
  close(fd);
  return t;
}

// Extracts into a temporary folder and renames it into place, its marker still empty and
// locked: cache_seal writes it once the bytes are on disk, which may happen while AppRun starts.
static int extract_new(const char* base, const char* final, sqfs* fs, const char* name) {
  char tmpl[4096];
  snprintf(tmpl, sizeof tmpl, "%s/.partial-%s-XXXXXX", base, name);
  if (!mkdtemp(tmpl)) return -1;
  char* marker = join_path(tmpl, CACHE_MARKER);
  int fd = marker ? open(marker, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600) : -1;
  free(marker);
  if (fd < 0 || lock_fd(fd, LOCK_EX) != 0) {
    if (fd >= 0) close(fd);
    remove_tree(tmpl);
    return -1;
  }
  int err = image_extract(fs, tmpl, false);
  if (!err && rename(tmpl, final) == 0) return fd;
  int rename_err = errno;
  close(fd);
  remove_tree(tmpl);
  // Another start of the same image got there first: use its folder once it is sealed.
  bool unsealed;
  if (!err && (rename_err == EEXIST || rename_err == ENOTEMPTY))
    return open_ready(final, &unsealed);
  return -1;
}

void cache_seal(int fresh_lock, uint32_t mkfs_time) {
  char text[64];
  int len = snprintf(text, sizeof text, "murvek-runtime 1 mkfs_time %" PRIu32 "\n", mkfs_time);
  // A crash before the bytes are on disk must not leave a complete-looking folder of empty
  // files: the marker says "complete" only after them.
  if (syncfs(fresh_lock) == 0 && pwrite(fresh_lock, text, (size_t)len, 0) == len)
    fdatasync(fresh_lock);
  close(fresh_lock);
}

static void discard(const char* base, const char* name, bool partial);
static bool in_use(const char* dir);

char* cache_prepare(const char* base, sqfs* fs, uint64_t hash, int* fresh_lock) {
  char name[17];
  snprintf(name, sizeof name, "%016" PRIx64, hash);
  char* final = join_path(base, name);
  if (!final) return NULL;
  bool unsealed;
  int fd = open_ready(final, &unsealed);
  // Left unsealed by a start that ended early: still in use, it was never through a crash;
  // otherwise it may be, and is made again.
  if (fd < 0 && unsealed) {
    if (in_use(final)) {
      *fresh_lock = -1;
      return final;
    }
    discard(base, name, false);
  }
  *fresh_lock = -1;
  if (fd < 0 && make_dirs(base, 0700) == 0) *fresh_lock = fd = extract_new(base, final, fs, name);
  if (fd < 0) {
    free(final);
    return NULL;
  }
  return final;
}

static bool is_hash_name(const char* s) {
  if (strlen(s) != 16) return false;
  for (; *s; ++s) {
    if (!((*s >= '0' && *s <= '9') || (*s >= 'a' && *s <= 'f'))) return false;
  }
  return true;
}

// Whether a running program of ours was started from below `dir`. The lock on the marker covers
// a start only until it runs AppRun; after that the launcher's own executable shows it.
static bool in_use(const char* dir) {
  char* real = realpath(dir, NULL);
  if (!real) return false;
  size_t len = strlen(real);
  bool used = false;
  DIR* proc = opendir("/proc");
  struct dirent* e;
  while (proc && !used && (e = readdir(proc)) != NULL) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    char link[sizeof e->d_name + 16], exe[PATH_MAX];
    snprintf(link, sizeof link, "/proc/%s/exe", e->d_name);
    ssize_t n = readlink(link, exe, sizeof exe - 1);
    if (n <= 0) continue;
    exe[n] = '\0';
    used = strncmp(exe, real, len) == 0 && exe[len] == '/';
  }
  if (proc) closedir(proc);
  free(real);
  return used;
}

// Moves `dir` out of the way while holding the exclusive lock on its marker, then deletes it.
static void discard(const char* base, const char* name, bool partial) {
  char* dir = join_path(base, name);
  char* marker = dir ? join_path(dir, CACHE_MARKER) : NULL;
  if (!marker) goto out;
  int fd = open(marker, O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0) {
    // Died before writing its marker; one that has only just made its folder is about to.
    if (partial && errno == ENOENT && stat(dir, &st) == 0 &&
        time(NULL) - st.st_mtime >= PARTIAL_MAX_AGE_SECONDS)
      rmdir(dir);
    goto out;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 || fstat(fd, &st) != 0 ||
      (partial && time(NULL) - st.st_mtime < PARTIAL_MAX_AGE_SECONDS) ||
      (!partial && in_use(dir))) {
    close(fd);
    goto out;
  }
  char trash[4096];
  snprintf(trash, sizeof trash, "%s/.trash-%s-%ld", base, name, (long)getpid());
  int moved = rename(dir, trash);
  close(fd);
  if (moved == 0) remove_tree(trash);
out:
  free(marker);
  free(dir);
}

void cache_discard(const char* base, const char* name) {
  char* dir = join_path(base, name);
  // The web view's helpers may take a moment to notice that the launcher has gone.
  for (int i = 0; dir && i < 50 && in_use(dir); ++i) usleep(100 * 1000);
  free(dir);
  discard(base, name, false);
}

void cache_clean(const char* base, const char* keep, uint32_t mkfs_time) {
  DIR* d = opendir(base);
  if (!d) return;
  struct dirent* e;
  while ((e = readdir(d)) != NULL) {
    const char* n = e->d_name;
    if (strcmp(n, keep) == 0) continue;
    if (strncmp(n, ".trash-", 7) == 0) {
      char* p = join_path(base, n);
      if (p) remove_tree(p);
      free(p);
    } else if (strncmp(n, ".partial-", 9) == 0) {
      discard(base, n, true);
    } else if (is_hash_name(n)) {
      char* dir = join_path(base, n);
      bool ok = false;
      uint32_t t = dir ? marker_mkfs_time(dir, &ok) : 0;
      free(dir);
      if (ok && t < mkfs_time) discard(base, n, false);
    }
  }
  closedir(d);
}
