#include "fsutil.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

int make_dirs(const char* path, mode_t mode) {
  char* p = strdup(path);
  if (!p) return ENOMEM;
  int err = 0;
  // Starts after the first character so that a leading slash is never cut to an empty path; "/a/b"
  // makes "/a", then "/a/b".
  for (char* s = p + 1;; ++s) {
    if (*s != '/' && *s != '\0') continue;
    char c = *s;
    *s = '\0';
    if (mkdir(p, mode) != 0 && errno != EEXIST) {
      err = errno;
      break;
    }
    *s = c;
    if (c == '\0') break;
  }
  if (!err) {
    struct stat st;
    // EEXIST was accepted above even for a plain file, so the final path is checked to be a
    // folder.
    if (stat(path, &st) != 0)
      err = errno;
    else if (!S_ISDIR(st.st_mode))
      err = ENOTDIR;
  }
  free(p);
  return err;
}

// Empties the folder open as `dfd` (which it closes), then the caller removes it.
static int empty_dir(int dfd) {
  DIR* d = fdopendir(dfd);
  if (!d) {
    int err = errno;
    close(dfd);
    return err;
  }
  int err = 0;
  struct dirent* e;
  while ((e = readdir(d)) != NULL) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    if (unlinkat(dirfd(d), e->d_name, 0) == 0) continue;
    // EISDIR or EPERM is how unlinkat answers for a folder; ENOENT means somebody else removed the
    // entry first.
    if (errno != EISDIR && errno != EPERM) {
      if (errno != ENOENT) err = errno;
      continue;
    }
    fchmodat(dirfd(d), e->d_name, 0700, 0);
    int sub = openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      err = errno;
      continue;
    }
    int sub_err = empty_dir(sub);
    if (sub_err) err = sub_err;
    if (unlinkat(dirfd(d), e->d_name, AT_REMOVEDIR) != 0 && errno != ENOENT) err = errno;
  }
  closedir(d);
  return err;
}

int remove_tree(const char* path) {
  struct stat st;
  // lstat looks at a symbolic link itself, so the link is removed and its target left alone.
  if (lstat(path, &st) != 0) return errno == ENOENT ? 0 : errno;
  if (!S_ISDIR(st.st_mode)) return unlink(path) == 0 ? 0 : errno;
  chmod(path, 0700);
  int dfd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return errno;
  int err = empty_dir(dfd);
  if (rmdir(path) != 0 && !err) err = errno;
  return err;
}

char* join_path(const char* a, const char* b) {
  size_t n = strlen(a) + 1 + strlen(b) + 1;
  char* p = malloc(n);
  if (p) snprintf(p, n, "%s/%s", a, b);
  return p;
}

const char* temp_parent(void) {
  const char* t = getenv("TMPDIR");
  return t && t[0] == '/' ? t : "/tmp";
}

int usable_processors(void) {
  cpu_set_t set;
  long n =
      sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : sysconf(_SC_NPROCESSORS_ONLN);
  return n < 1 ? 1 : (int)n;
}
