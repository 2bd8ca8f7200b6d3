// squashfuse's headers come first: their config.h sets feature macros of its own.
#include <squashfuse.h>

#include "extract.h"

#include "fsutil.h"

#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// Returns a heap-allocated handle that the caller gives back through image_close; when opening
// fails, the struct is freed here and nothing is left to release.
sqfs* image_open(const char* path, uint64_t offset) {
  sqfs* fs = calloc(1, sizeof *fs);
  if (!fs) return NULL;
  if (sqfs_open_image(fs, path, (size_t)offset) != SQFS_OK) {
    free(fs);
    return NULL;
  }
  return fs;
}

void image_close(sqfs* fs) {
  if (!fs) return;
  // The descriptor lives inside the struct that sqfs_destroy tears down, so it is copied out first
  // and closed afterwards.
  sqfs_fd_t fd = fs->fd;
  sqfs_destroy(fs);
  sqfs_fd_close(fd);
  free(fs);
}

uint64_t image_bytes_used(const sqfs* fs) { return fs->sb.bytes_used; }

uint32_t image_mkfs_time(const sqfs* fs) { return fs->sb.mkfs_time; }

// Hands `err` back unchanged, so callers can report and return in one statement. They pass errno
// as an argument, which reads it before fprintf can change it.
static int fail(const char* what, const char* path, int err) {
  fprintf(stderr, "murvek runtime: %s %s: %s\n", what, path, strerror(err));
  return err;
}

// write may take fewer bytes than asked, so the loop moves on by what was accepted and retries
// after a signal. Returns 0 or the errno value.
static int write_all(int fd, const char* p, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    p += n;
    len -= (size_t)n;
  }
  return 0;
}

// Copies the content in pieces of at most `bufsize`: with 131072, a file of 300000 bytes takes two
// full pieces and one of 37856. The file stays private (0600) until its content is complete and
// only then gets its mode from the image.
static int extract_file(sqfs* fs, sqfs_inode* inode, const char* path, char* buf, size_t bufsize,
                        bool replace) {
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  // The old entry is unlinked, not truncated, so a program still running from it keeps its content
  // and a symbolic link is replaced instead of followed. unlink refuses a folder, which then ends
  // in the error below.
  if (fd < 0 && errno == EEXIST && replace && unlink(path) == 0)
    fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail("cannot create", path, errno);
  uint64_t size = inode->xtra.reg.file_size;
  uint64_t pos = 0;
  int err = 0;
  while (pos < size) {
    sqfs_off_t n = (sqfs_off_t)(size - pos < bufsize ? size - pos : bufsize);
    // `n` goes in as the wanted length and comes back as the length read. Zero bytes before `size`
    // is reached counts as an error, as the loop would otherwise never end.
    if (sqfs_read_range(fs, inode, (sqfs_off_t)pos, &n, buf) != SQFS_OK || n <= 0) {
      fprintf(stderr, "murvek runtime: cannot read %s from the image\n", path);
      err = EIO;
      break;
    }
    if ((err = write_all(fd, buf, (size_t)n)) != 0) {
      fail("cannot write", path, err);
      break;
    }
    pos += (uint64_t)n;
  }
  // The mask drops the setuid, setgid and sticky bits; fchmod, unlike the mode given to open, is
  // not narrowed by the umask.
  if (!err && fchmod(fd, inode->base.mode & 0777) != 0) err = fail("cannot chmod", path, errno);
  // Some file systems report a failed write only at close, so its result counts too, unless an
  // earlier error is already held.
  if (close(fd) != 0 && !err) err = fail("cannot write", path, errno);
  return err;
}

// The first sqfs_readlink, without a buffer, only asks for the length; the second fills the
// buffer. The target is stored as it stands and need not exist.
static int extract_symlink(sqfs* fs, sqfs_inode* inode, const char* path, bool replace) {
  size_t len = 0;
  if (sqfs_readlink(fs, inode, NULL, &len) != SQFS_OK) return EIO;
  char* target = malloc(len + 1);
  if (!target) return ENOMEM;
  size_t cap = len + 1;
  int err = 0;
  if (sqfs_readlink(fs, inode, target, &cap) != SQFS_OK) {
    err = EIO;
  } else if (symlink(target, path) != 0) {
    err = errno;
    if (err == EEXIST && replace && unlink(path) == 0) err = symlink(target, path) == 0 ? 0 : errno;
    if (err) fail("cannot link", path, err);
  }
  free(target);
  return err;
}

static int make_dir(const char* path, mode_t mode, bool replace) {
  // Owner access stays, so the cache can always be removed again.
  mode = (mode & 0777) | 0700;
  // mkdir's mode is subject to the umask, so the final mode is set by the chmod below: 0555 in the
  // image becomes 0755 here.
  if (mkdir(path, 0700) != 0) {
    struct stat st;
    if (!(errno == EEXIST && replace && stat(path, &st) == 0 && S_ISDIR(st.st_mode)))
      return fail("cannot create", path, errno);
  }
  if (chmod(path, mode) != 0) return fail("cannot chmod", path, errno);
  return 0;
}

// The folder that holds `path`, with its parents, for an entry whose own folder was not chosen.
static int make_parent(const char* path) {
  // dirname may write into its argument and return a pointer into it, so it works on a copy that
  // is freed only after the last use of the result.
  char* copy = strdup(path);
  if (!copy) return ENOMEM;
  int err = make_dirs(dirname(copy), 0755);
  if (err) fail("cannot create", copy, err);
  free(copy);
  return err;
}

// Walks the image from its root, where a folder comes before its content, and stops at the first
// error, leaving what was already written for the caller to deal with. One block-sized buffer
// serves every file, and `path` grows to the longest name met.
static int extract_tree(sqfs* fs, const char* dest, bool replace, const char* pattern,
                        FILE* names) {
  size_t bufsize = fs->sb.block_size;
  char* buf = malloc(bufsize);
  char* path = NULL;
  size_t path_cap = 0;
  if (!buf) return ENOMEM;

  sqfs_traverse trv;
  if (sqfs_traverse_open(&trv, fs, sqfs_inode_root(fs)) != SQFS_OK) {
    free(buf);
    fprintf(stderr, "murvek runtime: cannot read the image's root folder\n");
    return EIO;
  }
  int err = 0;
  sqfs_err serr = SQFS_OK;
  while (!err && sqfs_traverse_next(&trv, &serr)) {
    // The walk also reports leaving a folder; that step carries no new entry to write.
    if (trv.dir_end) continue;
    // Room for both parts, the slash and the final NUL: "/tmp/x" and "usr/bin" need 6 + 1 + 7 + 1
    // = 15 bytes.
    size_t need = strlen(dest) + 1 + strlen(trv.path) + 1;
    if (need > path_cap) {
      char* grown = realloc(path, need);
      if (!grown) {
        err = ENOMEM;
        break;
      }
      path = grown;
      path_cap = need;
    }
    snprintf(path, path_cap, "%s/%s", dest, trv.path);
    // Without FNM_PATHNAME, as shells' patterns for archives: "usr/share/*" takes all below.
    if (pattern && fnmatch(pattern, trv.path, 0) != 0) continue;
    if (pattern && (err = make_parent(path)) != 0) break;

    sqfs_inode inode;
    if (sqfs_inode_get(fs, &inode, trv.entry.inode) != SQFS_OK) {
      fprintf(stderr, "murvek runtime: cannot read %s from the image\n", trv.path);
      err = EIO;
      break;
    }
    switch (inode.base.inode_type) {
      case SQUASHFS_DIR_TYPE:
      case SQUASHFS_LDIR_TYPE:
        err = make_dir(path, inode.base.mode, replace);
        break;
      case SQUASHFS_REG_TYPE:
      case SQUASHFS_LREG_TYPE:
        err = extract_file(fs, &inode, path, buf, bufsize, replace);
        break;
      case SQUASHFS_SYMLINK_TYPE:
      case SQUASHFS_LSYMLINK_TYPE:
        err = extract_symlink(fs, &inode, path, replace);
        break;
      default:  // devices, pipes and sockets have no place in an application folder
        continue;
    }
    if (!err && names) fprintf(names, "%s\n", path);
  }
  // sqfs_traverse_next returns false both at the end and on a failure; only `serr` tells a
  // complete tree from a broken one.
  if (!err && serr != SQFS_OK) {
    fprintf(stderr, "murvek runtime: cannot walk the image\n");
    err = EIO;
  }
  sqfs_traverse_close(&trv);
  free(path);
  free(buf);
  return err;
}

int image_extract(sqfs* fs, const char* dest, bool replace) {
  return extract_tree(fs, dest, replace, NULL, NULL);
}

// Always replaces, so the same pattern can be extracted into `dest` repeatedly.
int image_extract_matching(sqfs* fs, const char* dest, const char* pattern, FILE* names) {
  return extract_tree(fs, dest, true, pattern, names);
}
